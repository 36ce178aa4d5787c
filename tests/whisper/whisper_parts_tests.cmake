# The Whisper engine's parts (src/platform/speech/whisper/whisper_parts.cmake): table tests of
# the log-mel front end, the tokenizer and the decoding rules on small fixtures, and, labelled
# reference, the check against transformers' own feature extractor and tokenizer on speech
# (tests/whisper/reference/check.sh).
add_executable(murmurvane_whisper_parts_tests
  whisper/log_mel_test.cpp
  whisper/tokenizer_test.cpp
  whisper/decoding_rules_test.cpp
)
target_link_libraries(murmurvane_whisper_parts_tests PRIVATE murmurvane_whisper_parts GTest::gtest GTest::gtest_main
  murmurvane_warnings)
if(MURMURVANE_SANITIZE MATCHES "thread")
  # OpenBLAS's worker threads synchronise in code ThreadSanitizer does not see, so it would take
  # their writes for races: under it the BLAS runs on the calling thread.
  gtest_discover_tests(murmurvane_whisper_parts_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX whisper_parts.
    PROPERTIES ENVIRONMENT OPENBLAS_NUM_THREADS=1)
else()
  gtest_discover_tests(murmurvane_whisper_parts_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX whisper_parts.)
endif()

add_executable(whisper_parts_tool whisper/whisper_parts_tool.cpp)
target_link_libraries(whisper_parts_tool PRIVATE murmurvane_whisper_parts nlohmann_json::nlohmann_json
  murmurvane_warnings)

# The reference check (tests/whisper/reference/check.sh): needs PyPI (numpy, transformers, into a
# venv in the build folder), the model hub (tokenizer and generation files of whisper-tiny and
# whisper-tiny.en, into the standard hub cache), espeak-ng, flite and sox. Whatever it cannot
# reach or find fails it, saying which; `ctest -L reference` runs it alone, `-LE reference`
# leaves it out. Only in the build without sanitizers: the table tests are what the sanitizers
# check, and the reference's venv and downloads would be repeated in every build folder.
if(NOT MURMURVANE_SANITIZE)
  add_test(NAME whisper_parts.reference
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/whisper/reference/check.sh $<TARGET_FILE:whisper_parts_tool>
      ${CMAKE_CURRENT_BINARY_DIR}/whisper-reference)
  set_tests_properties(whisper_parts.reference PROPERTIES LABELS reference TIMEOUT 900)
endif()
