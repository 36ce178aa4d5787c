# Tests of the Linux speech backend. They start what they need: each PulseAudio test runs a
# private daemon with a pipe source as its microphone (pulseaudio), and the recognizer tests
# speak their phrases with flite and convert them with sox. Those programs are required: a test
# that cannot find them fails rather than skipping.
find_program(MURMURVANE_FLITE flite REQUIRED)
find_program(MURMURVANE_SOX sox REQUIRED)
find_program(MURMURVANE_PULSEAUDIO pulseaudio REQUIRED)

add_executable(murmurvane_pulse_tests
  platform/pulse_audio_engine_test.cpp
  platform/linux_speech_dictation_test.cpp
)
target_include_directories(murmurvane_pulse_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(murmurvane_pulse_tests PRIVATE
  murmurvane_linux_speech murmurvane_scenario GTest::gtest murmurvane_warnings)
target_compile_definitions(murmurvane_pulse_tests PRIVATE MURMURVANE_FLITE="${MURMURVANE_FLITE}"
  MURMURVANE_MODEL_PROBE="$<TARGET_FILE:murmurvane-model-probe>")
add_dependencies(murmurvane_pulse_tests murmurvane-model-probe)
gtest_discover_tests(murmurvane_pulse_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60 LABELS pulse)

pkg_get_variable(MURMURVANE_POCKETSPHINX_MODELDIR pocketsphinx modeldir)
add_executable(murmurvane_pocketsphinx_tests platform/pocketsphinx_recognizer_test.cpp)
target_include_directories(murmurvane_pocketsphinx_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(murmurvane_pocketsphinx_tests PRIVATE murmurvane_linux_speech GTest::gtest GTest::gtest_main murmurvane_warnings)
target_compile_definitions(murmurvane_pocketsphinx_tests PRIVATE
  MURMURVANE_FLITE="${MURMURVANE_FLITE}" MURMURVANE_SOX="${MURMURVANE_SOX}"
  MURMURVANE_POCKETSPHINX_MODELDIR="${MURMURVANE_POCKETSPHINX_MODELDIR}"
  MURMURVANE_MODEL_PROBE="$<TARGET_FILE:murmurvane-model-probe>")
add_dependencies(murmurvane_pocketsphinx_tests murmurvane-model-probe)
# Each test loads the model and decodes on threads of its own: counted as two processors, so
# that a full machine (the sanitizer stages run every test at once) does not starve them.
gtest_discover_tests(murmurvane_pocketsphinx_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 90 PROCESSORS 2)

# The speech model choices over a hub cache the tests write (no model is loaded).
if(TARGET murmurvane_whisper_speech)
  add_executable(murmurvane_speech_models_tests platform/speech_models_test.cpp)
  target_link_libraries(murmurvane_speech_models_tests PRIVATE murmurvane_whisper_speech GTest::gtest GTest::gtest_main
    murmurvane_warnings)
  gtest_discover_tests(murmurvane_speech_models_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "-SpeechModelsHubTest.*"
    PROPERTIES TIMEOUT 60)
  # The same with the real hub: a model fetched, stopped, resumed and used (151 MB).
  gtest_discover_tests(murmurvane_speech_models_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "SpeechModelsHubTest.*"
    TEST_PREFIX hub. PROPERTIES TIMEOUT 600 LABELS hub)

  # whisper-tiny, fetched from the model hub into the hub's cache once per machine (the
  # standard cache: HF_HUB_CACHE, HF_HOME/hub or ~/.cache/huggingface/hub), as the agent's
  # Speech model menu would: the fixture of every test that dictates with it, in every build.
  add_executable(fetch_model linux/fetch_model.cpp)
  target_link_libraries(fetch_model PRIVATE murmurvane_hub murmurvane_warnings)
  add_test(NAME whisper.fetch_tiny COMMAND fetch_model openai/whisper-tiny config.json generation_config.json
    model.safetensors vocab.json added_tokens.json)
  set_tests_properties(whisper.fetch_tiny PROPERTIES FIXTURES_SETUP whisper_tiny TIMEOUT 600 LABELS whisper)

  # The Whisper speech service through the seam with whisper-tiny, on speech that espeak-ng and
  # sox make: partial and final results, long dictations, the end and cancels at every stage, a
  # damaged model and the service destroyed under a recognition. Each test decodes on two
  # engine threads (counted as two processors); under ThreadSanitizer on one, the calling
  # thread, as it cannot see OpenBLAS's own synchronisation (OPENBLAS_NUM_THREADS would not do:
  # the engine sets the BLAS's thread count itself).
  add_executable(murmurvane_whisper_service_tests platform/whisper_service_test.cpp)
  target_include_directories(murmurvane_whisper_service_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(murmurvane_whisper_service_tests PRIVATE murmurvane_whisper_speech GTest::gtest
    GTest::gtest_main murmurvane_warnings)
  if(MURMURVANE_SANITIZE MATCHES "thread")
    target_compile_definitions(murmurvane_whisper_service_tests PRIVATE MURMURVANE_ENGINE_THREADS=1)
  endif()
  gtest_discover_tests(murmurvane_whisper_service_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX whisper_service.
    PROPERTIES TIMEOUT 300 PROCESSORS 2 LABELS whisper FIXTURES_REQUIRED whisper_tiny)
endif()
