# Tests of the Linux desktop services. Each test process starts its own Xvfb and uses real X
# clients (xclip, xdotool, trayer) as the other side; see ui_test_main.cpp.
add_library(murmurvane_ui_test_support STATIC
  linux/ui_xvfb.cpp
  linux/ui_test_platform.cpp
)
target_include_directories(murmurvane_ui_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/linux)
target_link_libraries(murmurvane_ui_test_support PUBLIC murmurvane_linux_services PRIVATE murmurvane_warnings)

add_executable(murmurvane_ui_tests
  linux/ui_test_main.cpp
  linux/qt_views_test.cpp
  linux/qt_clipboard_test.cpp
  linux/qt_status_bar_test.cpp
  linux/xdg_login_items_test.cpp
  linux/desktop_services_test.cpp
  linux/x11_selection_reader_test.cpp
)
target_link_libraries(murmurvane_ui_tests PRIVATE
  murmurvane_ui_test_support GTest::gtest PkgConfig::MURMURVANE_XLIB murmurvane_warnings)
# Another program's copy that can vanish or stall in the middle of a transfer; the icons the
# agent installs, served by an icon theme of the test's own; a StatusNotifierWatcher of the
# test's own and a host's view of the items (run by the system's Python, which has PyGObject).
find_program(MURMURVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MURMURVANE_SYSTEM_PYTHON python3)
target_compile_definitions(murmurvane_ui_tests PRIVATE X11_CLIP_OWNER_PATH="$<TARGET_FILE:x11_clip_owner>"
  MURMURVANE_ICON_DIR="${PROJECT_SOURCE_DIR}/data/icons" MURMURVANE_SYSTEM_PYTHON="${MURMURVANE_SYSTEM_PYTHON}"
  SNI_WATCHER_PATH="${CMAKE_CURRENT_SOURCE_DIR}/linux/sni_watcher.py"
  SNI_PROBE_PATH="${CMAKE_CURRENT_SOURCE_DIR}/linux/sni_probe.py")
add_dependencies(murmurvane_ui_tests x11_clip_owner)
gtest_discover_tests(murmurvane_ui_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS desktop)
# The palette's captions and the HUD's texts at twice the scale, as a HiDPI desktop draws them.
add_test(NAME ui.captions_fit_at_2x COMMAND murmurvane_ui_tests --gtest_filter=QtViewsTest.CaptionsAndHudTextsFitWhole)
set_tests_properties(ui.captions_fit_at_2x PROPERTIES ENVIRONMENT QT_SCALE_FACTOR=2 TIMEOUT 120 LABELS desktop)

# The panels and the status menu as a person sees them: screenshots into the build directory.
add_executable(murmurvane-ui-probe linux/ui_probe.cpp)
target_link_libraries(murmurvane-ui-probe PRIVATE murmurvane_ui_test_support murmurvane_warnings)
add_test(NAME ui.probe_screenshots COMMAND murmurvane-ui-probe ${CMAKE_BINARY_DIR}/ui-probe)
set_tests_properties(ui.probe_screenshots PROPERTIES TIMEOUT 120 LABELS desktop)
add_test(NAME ui.probe_screenshots_2x COMMAND murmurvane-ui-probe ${CMAKE_BINARY_DIR}/ui-probe-2x --scale 2)
set_tests_properties(ui.probe_screenshots_2x PROPERTIES TIMEOUT 120 LABELS desktop)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/ui-probe ${CMAKE_BINARY_DIR}/ui-probe-2x)
