# The model hub's cache and downloads (model_hub.h). src/CMakeLists.txt includes this only when
# libcurl is found; libcurl's headers stay private to this library.
find_package(Threads REQUIRED)
add_library(murmurvane_hub STATIC
  ${CMAKE_CURRENT_LIST_DIR}/model_hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hub_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hub_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
)
target_include_directories(murmurvane_hub PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(murmurvane_hub PRIVATE CURL::libcurl Threads::Threads murmurvane_warnings)
