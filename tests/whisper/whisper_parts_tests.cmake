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
gtest_discover_tests(murmurvane_whisper_parts_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX whisper_parts.)

add_executable(whisper_parts_tool whisper/whisper_parts_tool.cpp)
target_link_libraries(whisper_parts_tool PRIVATE murmurvane_whisper_parts nlohmann_json::nlohmann_json
  murmurvane_warnings)
