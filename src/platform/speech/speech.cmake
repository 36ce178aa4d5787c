# The Linux speech backend: microphone capture on PulseAudio and recognition with pocketsphinx.
# src/CMakeLists.txt includes this only when pkg-config found libpulse and pocketsphinx, whose
# headers stay private to this library: nothing that links it sees them.
find_package(Threads REQUIRED)
add_library(murmurvane_linux_speech STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pulse_audio_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pocketsphinx_recognizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_locale.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pocketsphinx_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/marks_model.cpp
)
target_include_directories(murmurvane_linux_speech PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# Debian's pocketsphinx.pc names an include folder that multiarch moved elsewhere (sphinxbase.pc,
# which it requires, names the right one): only folders that exist are used.
set(pocketsphinx_includes "")
foreach(dir IN LISTS MURMURVANE_POCKETSPHINX_INCLUDE_DIRS)
  if(IS_DIRECTORY "${dir}")
    list(APPEND pocketsphinx_includes "${dir}")
  endif()
endforeach()
target_include_directories(murmurvane_linux_speech SYSTEM PRIVATE ${pocketsphinx_includes})
target_compile_options(murmurvane_linux_speech PRIVATE ${MURMURVANE_POCKETSPHINX_CFLAGS_OTHER})
target_link_libraries(murmurvane_linux_speech
  PRIVATE murmurvane_stderr_lines murmurvane_spoken_format PkgConfig::MURMURVANE_LIBPULSE ${MURMURVANE_POCKETSPHINX_LINK_LIBRARIES}
    Threads::Threads murmurvane_warnings)
# libpulse logs through pa_log_levelv_meta of its private common library; pulse_audio_engine.cpp
# defines it for the program, and a program that links this library exports it, so that the
# dynamic linker binds libpulse's calls to that definition.
target_link_options(murmurvane_linux_speech INTERFACE "LINKER:--export-dynamic-symbol=pa_log_levelv_meta")

# Where pocketsphinx's own models are installed (Debian: pocketsphinx-en-us); the recognizer
# falls back to the standard place when this one is gone at run time.
pkg_get_variable(MURMURVANE_POCKETSPHINX_MODELDIR pocketsphinx modeldir)
if(MURMURVANE_POCKETSPHINX_MODELDIR)
  target_compile_definitions(murmurvane_linux_speech PRIVATE
    MURMURVANE_POCKETSPHINX_MODELDIR="${MURMURVANE_POCKETSPHINX_MODELDIR}")
endif()

# The model probe: the build puts it beside the agent, an install into the private programs'
# folder (libexec/murmurvane), which the agent finds by the same path relative to its own.
add_executable(murmurvane-model-probe ${CMAKE_CURRENT_LIST_DIR}/model_probe_main.cpp)
set_target_properties(murmurvane-model-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(murmurvane-model-probe PRIVATE murmurvane_linux_speech murmurvane_warnings)
set(MURMURVANE_PROBE_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/murmurvane)
file(RELATIVE_PATH probe_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/murmurvane)
target_compile_definitions(murmurvane_linux_speech PRIVATE MURMURVANE_PROBE_FROM_BINDIR="${probe_from_bin}")

# Recognition with a Whisper model, where the engine's library was built (it needs OpenBLAS).
find_package(nlohmann_json QUIET)
if(TARGET murmurvane_whisper AND TARGET murmurvane_hub AND nlohmann_json_FOUND)
  add_library(murmurvane_whisper_speech STATIC ${CMAKE_CURRENT_LIST_DIR}/whisper_recognizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech_models.cpp)
  target_include_directories(murmurvane_whisper_speech PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(murmurvane_whisper_speech
    PUBLIC murmurvane_linux_speech
    PUBLIC murmurvane_hub
    PRIVATE murmurvane_whisper murmurvane_speech_segments nlohmann_json::nlohmann_json murmurvane_stderr_lines Threads::Threads murmurvane_warnings)
  target_compile_definitions(murmurvane_whisper_speech INTERFACE MURMURVANE_HAVE_WHISPER=1)
else()
  message(STATUS "the Whisper engine or the model hub's library is not built: pocketsphinx alone serves dictation")
endif()
