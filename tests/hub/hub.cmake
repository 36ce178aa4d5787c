# Tests of the model hub's cache and downloads. The downloads run against the tests' own hub
# (hub/fake_hub.py) on the loopback interface; the tests labelled hub reach the real hub and
# check, with its own Python client in a virtual environment under the build folder, that each
# finds what the other downloaded.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(CURL REQUIRED)
add_executable(hub_test hub/hub_cache_test.cpp hub/sha256_test.cpp hub/hub_download_test.cpp)
target_include_directories(hub_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hub)
target_link_libraries(hub_test PRIVATE murmurvane_hub CURL::libcurl GTest::gmock GTest::gtest GTest::gtest_main
  murmurvane_warnings)
target_compile_definitions(hub_test PRIVATE MURMURVANE_PYTHON="${Python3_EXECUTABLE}"
  MURMURVANE_FAKE_HUB="${CMAKE_CURRENT_SOURCE_DIR}/hub/fake_hub.py")
gtest_discover_tests(hub_test DISCOVERY_TIMEOUT 30 TEST_PREFIX hub. PROPERTIES TIMEOUT 60)
