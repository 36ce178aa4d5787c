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
set(hub_test_definitions MURMURVANE_PYTHON="${Python3_EXECUTABLE}"
  MURMURVANE_FAKE_HUB="${CMAKE_CURRENT_SOURCE_DIR}/hub/fake_hub.py")
target_compile_definitions(hub_test PRIVATE ${hub_test_definitions})
gtest_discover_tests(hub_test DISCOVERY_TIMEOUT 30 TEST_PREFIX hub. PROPERTIES TIMEOUT 60)

# The real hub and its own client (label hub): hub.client_venv makes the virtual environment
# once, the tests that need it run after it.
set(hub_venv ${CMAKE_BINARY_DIR}/hub-venv)
add_executable(hub_client_test hub/hub_client_test.cpp)
target_include_directories(hub_client_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hub)
target_link_libraries(hub_client_test PRIVATE murmurvane_hub CURL::libcurl GTest::gtest GTest::gtest_main
  murmurvane_warnings)
target_compile_definitions(hub_client_test PRIVATE ${hub_test_definitions} MURMURVANE_HUB_VENV="${hub_venv}"
  MURMURVANE_HUB_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/hub/hub_client.py")
add_test(NAME hub.client_venv COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hub/hub_venv.sh ${hub_venv} ${Python3_EXECUTABLE})
set_tests_properties(hub.client_venv PROPERTIES LABELS hub TIMEOUT 300 FIXTURES_SETUP hub_client)
gtest_discover_tests(hub_client_test DISCOVERY_TIMEOUT 30 TEST_PREFIX hub.
  PROPERTIES LABELS hub TIMEOUT 300 FIXTURES_REQUIRED hub_client)
