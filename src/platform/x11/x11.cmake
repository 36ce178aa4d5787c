# X11: the session's connection, the event tap (XInput 2 and a passive grab of the middle
# button), the poster (XTest, the keymap, the terminals' keys), the focus, the selection reader
# and the trust probe. Included by linux/linux.cmake.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MURMURVANE_XLIB REQUIRED IMPORTED_TARGET GLOBAL x11 xi xtst xfixes)

add_library(murmurvane_x11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/x11_event_poster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_event_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_focus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_keymap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_press_deadline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_selection_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xinput_permissions.cpp
)
target_include_directories(murmurvane_x11 PUBLIC ${PROJECT_SOURCE_DIR}/src)
if(MURMURVANE_DEVELOPER)
  # SIGUSR2 makes the main thread busy for MURMURVANE_TEST_STALL_MS: the tests' stand-in for a
  # slow clipboard owner or a model load. Never in a build for users.
  target_compile_definitions(murmurvane_x11 PRIVATE MURMURVANE_TEST_HOOKS=1)
endif()
target_link_libraries(murmurvane_x11
  PUBLIC murmurvane_core murmurvane_linux_common Qt6::Core X11::X11
  PRIVATE murmurvane_stderr_lines PkgConfig::MURMURVANE_XLIB X11::Xi X11::Xtst murmurvane_warnings)
