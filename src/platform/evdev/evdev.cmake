# Kernel input: the rules (frames, routing, which devices to take, when to grab), which need
# only the kernel's headers, and the devices themselves through libevdev, libudev and uinput
# with the tap and poster on them. Included by linux/linux.cmake when libevdev and libudev are
# found.
add_library(murmurvane_evdev_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/device_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_frames.cpp
)
target_include_directories(murmurvane_evdev_rules PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_evdev_rules PUBLIC murmurvane_core PRIVATE murmurvane_warnings)

find_package(Threads REQUIRED)
add_library(murmurvane_evdev STATIC
  ${CMAKE_CURRENT_LIST_DIR}/evdev_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uinput_keyboard.cpp
)
target_include_directories(murmurvane_evdev PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_evdev
  PUBLIC murmurvane_core murmurvane_evdev_rules
  PRIVATE murmurvane_stderr_lines PkgConfig::MURMURVANE_LIBEVDEV PkgConfig::MURMURVANE_LIBUDEV Threads::Threads
    murmurvane_warnings)
