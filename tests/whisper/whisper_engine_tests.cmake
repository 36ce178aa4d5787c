# The Whisper engine (src/platform/speech/whisper/whisper.cmake): its unit tests on files the
# tests write (safetensors edge cases, a small random-weight model), the command-line tool the
# reference check and the benchmarks run, and, labelled reference, the check against
# transformers' outputs on speech (tests/whisper/engine/check.sh; it downloads whisper-tiny).
add_executable(whisper_transcribe whisper/whisper_transcribe.cpp)
target_include_directories(whisper_transcribe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(whisper_transcribe PRIVATE murmurvane_whisper murmurvane_warnings)
