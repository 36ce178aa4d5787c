# Kernel input. The rules (frames, routing, which devices to take, when to grab) and the wire
# between the agent and the input helper with the helper's side of a connection, which need
# only the kernel's headers; the agent's end of the helper's socket with the tap and poster on
# it; and, with libevdev, libudev and libsystemd, the devices themselves and the helper
# (murmurvane-input-helper), the one process that opens them. Included by linux/linux.cmake.
add_library(murmurvane_evdev_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/device_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_frames.cpp
)
target_include_directories(murmurvane_evdev_rules PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_evdev_rules PUBLIC murmurvane_core PRIVATE murmurvane_warnings)

find_package(Threads REQUIRED)
add_library(murmurvane_evdev STATIC
  ${CMAKE_CURRENT_LIST_DIR}/evdev_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_client.cpp
)
target_include_directories(murmurvane_evdev PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_evdev
  PUBLIC murmurvane_core murmurvane_evdev_rules
  PRIVATE murmurvane_stderr_lines Threads::Threads murmurvane_warnings)

pkg_check_modules(MURMURVANE_LIBEVDEV QUIET IMPORTED_TARGET libevdev)
pkg_check_modules(MURMURVANE_LIBUDEV QUIET IMPORTED_TARGET libudev)
pkg_check_modules(MURMURVANE_LIBSYSTEMD QUIET IMPORTED_TARGET libsystemd)
if(NOT (MURMURVANE_LIBEVDEV_FOUND AND MURMURVANE_LIBUDEV_FOUND AND MURMURVANE_LIBSYSTEMD_FOUND))
  message(STATUS "libevdev, libudev or libsystemd not found (scripts/deps.sh installs them): no input helper")
  return()
endif()

add_library(murmurvane_evdev_devices STATIC
  ${CMAKE_CURRENT_LIST_DIR}/kernel_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uinput_keyboard.cpp
)
target_include_directories(murmurvane_evdev_devices PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_evdev_devices
  PUBLIC murmurvane_core murmurvane_evdev_rules
  PRIVATE murmurvane_stderr_lines PkgConfig::MURMURVANE_LIBEVDEV PkgConfig::MURMURVANE_LIBUDEV Threads::Threads
    murmurvane_warnings)

add_executable(murmurvane-input-helper ${CMAKE_CURRENT_LIST_DIR}/helper/input_helper_main.cpp)
target_link_libraries(murmurvane-input-helper
  PRIVATE murmurvane_evdev_devices murmurvane_evdev_rules murmurvane_stderr_lines PkgConfig::MURMURVANE_LIBSYSTEMD
    murmurvane_warnings)

# The helper runs as root under systemd's socket activation, sandboxed: its socket
# (/run/murmurvane/input.sock, open to all, the helper checks who connects) and service. The
# service names where the helper is installed, which is known only as it is installed (a
# package installs under its own prefix): it is made then.
install(TARGETS murmurvane-input-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/murmurvane)
install(FILES ${PROJECT_SOURCE_DIR}/data/murmurvane-input.socket DESTINATION lib/systemd/system)
install(CODE "
  set(MURMURVANE_HELPER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/murmurvane/murmurvane-input-helper\")
  configure_file(\"${PROJECT_SOURCE_DIR}/data/murmurvane-input.service.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/install-units/murmurvane-input.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
    FILES \"${CMAKE_CURRENT_BINARY_DIR}/install-units/murmurvane-input.service\")
")
