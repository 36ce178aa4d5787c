# The Whisper engine (src/platform/speech/whisper/whisper.cmake): its unit tests on files the
# tests write (safetensors edge cases, a small random-weight model), the command-line tool the
# reference check and the benchmarks run, and, labelled reference, the check against
# transformers' outputs on speech (tests/whisper/engine/check.sh; it downloads whisper-tiny).
add_executable(whisper_transcribe whisper/whisper_transcribe.cpp)
target_include_directories(whisper_transcribe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(whisper_transcribe PRIVATE murmurvane_whisper murmurvane_warnings)

# Needs the hub (whisper-tiny and whisper-tiny.en, about 300 MB once in the hub cache), flite,
# espeak-ng and sox.
add_test(NAME whisper_engine.reference
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/whisper/engine/check.sh $<TARGET_FILE:whisper_transcribe>
    ${CMAKE_CURRENT_BINARY_DIR}/whisper-engine-reference)
set_tests_properties(whisper_engine.reference PROPERTIES LABELS reference TIMEOUT 900)
if(MURMURVANE_SANITIZE MATCHES "thread")
  # ThreadSanitizer cannot see how the BLAS's uninstrumented threads hand their results over.
  set_tests_properties(whisper_engine.reference PROPERTIES
    ENVIRONMENT "OPENBLAS_NUM_THREADS=1;MURMURVANE_WHISPER_THREADS=1")
endif()

add_executable(whisper_engine_test whisper/whisper_engine_test.cpp)
target_link_libraries(whisper_engine_test PRIVATE murmurvane_whisper nlohmann_json::nlohmann_json GTest::gtest
  GTest::gtest_main murmurvane_warnings)
# One BLAS thread: the tests' products are tiny, and the BLAS's own threads are not instrumented
# for the sanitizers.
gtest_discover_tests(whisper_engine_test DISCOVERY_TIMEOUT 30 TEST_PREFIX whisper_engine.
  PROPERTIES ENVIRONMENT OPENBLAS_NUM_THREADS=1)
