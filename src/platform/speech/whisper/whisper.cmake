# The Whisper engine: the network over OpenBLAS and its decoding loop. Built only where its
# parts are (whisper_parts.cmake: OpenBLAS, zlib and nlohmann_json found); otherwise the build
# configures without it.
if(TARGET murmurvane_whisper_parts)
  find_package(Threads REQUIRED)
  add_library(murmurvane_whisper STATIC
    ${CMAKE_CURRENT_LIST_DIR}/safetensors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whisper_model.cpp
  )
  target_include_directories(murmurvane_whisper PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # The parts bring OpenBLAS, publicly: one BLAS and one thread setting for the process.
  target_link_libraries(murmurvane_whisper
    PUBLIC murmurvane_whisper_parts
    PRIVATE nlohmann_json::nlohmann_json Threads::Threads murmurvane_warnings)
  # The element-wise kernels (softmax, GELU, layer norm) are plain loops written for the
  # vectoriser, which -O2 applies only where it is sure it pays, and which GCC's default of
  # trapping floating-point comparisons keeps from turning their branches into selects.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/whisper_model.cpp PROPERTIES
    COMPILE_OPTIONS "-O3;-fno-trapping-math;-fno-math-errno")
else()
  message(STATUS "The Whisper engine's parts are not built (OpenBLAS, zlib or nlohmann_json missing): no Whisper engine")
endif()
