# The Whisper engine's platform-free parts (the log-mel front end, the tokenizer, the decoding
# rules), built only when OpenBLAS (pkg-config openblas), zlib and nlohmann_json are found;
# without them the build configures and leaves the engine out (scripts/deps.sh's build group
# installs them: libopenblas-pthread-dev, zlib1g-dev, nlohmann-json3-dev). Whatever needs the
# parts tests for the target murmurvane_whisper_parts. The libraries' imported targets are global, so
# the engine, the tests and the benchmarks link them by name too.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MURMURVANE_OPENBLAS QUIET IMPORTED_TARGET GLOBAL openblas)
endif()
find_package(ZLIB QUIET GLOBAL)
find_package(nlohmann_json 3 QUIET GLOBAL)
if(MURMURVANE_OPENBLAS_FOUND AND ZLIB_FOUND AND nlohmann_json_FOUND)
  add_library(murmurvane_whisper_parts STATIC
    ${CMAKE_CURRENT_LIST_DIR}/log_mel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoding_rules.cpp
  )
  target_include_directories(murmurvane_whisper_parts PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # OpenBLAS is public: the engine's matrix products and its thread count go through the same one.
  target_link_libraries(murmurvane_whisper_parts
    PUBLIC PkgConfig::MURMURVANE_OPENBLAS
    PRIVATE ZLIB::ZLIB nlohmann_json::nlohmann_json murmurvane_warnings)
else()
  message(STATUS "OpenBLAS, zlib or nlohmann_json not found (scripts/deps.sh installs them): no Whisper engine")
endif()
