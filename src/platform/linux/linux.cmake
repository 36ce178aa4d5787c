# The Linux platform. The agent's lines on standard error (and the libraries' messages it relays
# there when verbose) are always built: the speech backend writes through them too. With Qt 6
# and X11 found (MURMURVANE_LINUX), the rest: what every Linux backend shares (the conversion
# between the desktop's coordinates and the core's, the locale, the words), the backends each in
# its folder (x11/, evdev/, wayland/, qt/; speech/ is included by src/CMakeLists.txt), and the platform
# that puts them together.
add_library(murmurvane_stderr_lines STATIC ${CMAKE_CURRENT_LIST_DIR}/stderr_lines.cpp)
target_include_directories(murmurvane_stderr_lines PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_stderr_lines PRIVATE murmurvane_warnings)

if(MURMURVANE_LINUX)
  find_package(Threads REQUIRED)
  # Also the process's own: the buses probed at start, the quit signals, the core dumps.
  add_library(murmurvane_linux_common STATIC
    ${CMAKE_CURRENT_LIST_DIR}/bus_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_dumps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/icu_locale.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_path.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux_coordinates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux_words.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quit_signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xwayland_pointer.cpp
  )
  target_include_directories(murmurvane_linux_common PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(murmurvane_linux_common PUBLIC murmurvane_core
    PRIVATE ICU::uc ICU::i18n murmurvane_stderr_lines Threads::Threads murmurvane_warnings)

  include(${CMAKE_CURRENT_LIST_DIR}/../x11/x11.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/../qt/qt.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/../evdev/evdev.cmake)
  pkg_check_modules(MURMURVANE_WAYLAND_CLIENT QUIET IMPORTED_TARGET wayland-client)
  pkg_check_modules(MURMURVANE_XKBCOMMON QUIET IMPORTED_TARGET GLOBAL xkbcommon)
  if(MURMURVANE_WAYLAND_CLIENT_FOUND AND MURMURVANE_XKBCOMMON_FOUND)
    include(${CMAKE_CURRENT_LIST_DIR}/../wayland/wayland.cmake)
    include(${CMAKE_CURRENT_LIST_DIR}/../wayland/data_control.cmake)
  else()
    message(STATUS "libwayland-client or xkbcommon not found (scripts/deps.sh installs them): no Wayland typing")
  endif()

  add_library(murmurvane_linux STATIC ${CMAKE_CURRENT_LIST_DIR}/linux_platform.cpp)
  target_include_directories(murmurvane_linux PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(murmurvane_linux
    PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets murmurvane_linux_services murmurvane_x11 murmurvane_linux_common
      murmurvane_stderr_lines
    PRIVATE X11::X11 murmurvane_warnings)
  if(TARGET murmurvane_linux_speech)
    target_link_libraries(murmurvane_linux PRIVATE murmurvane_linux_speech)
    target_compile_definitions(murmurvane_linux PRIVATE MURMURVANE_HAVE_SPEECH=1)
  endif()
  if(TARGET murmurvane_whisper_speech)
    target_link_libraries(murmurvane_linux PRIVATE murmurvane_whisper_speech)
  endif()
  if(TARGET murmurvane_evdev)
    target_link_libraries(murmurvane_linux PRIVATE murmurvane_evdev)
    target_compile_definitions(murmurvane_linux PRIVATE MURMURVANE_HAVE_KERNEL_INPUT=1)
  endif()
  if(TARGET murmurvane_wayland)
    target_link_libraries(murmurvane_linux PRIVATE murmurvane_wayland)
    target_compile_definitions(murmurvane_linux PRIVATE MURMURVANE_HAVE_WAYLAND=1)
  endif()
  if(TARGET murmurvane_data_control)
    target_link_libraries(murmurvane_linux PRIVATE murmurvane_data_control)
    target_compile_definitions(murmurvane_linux PRIVATE MURMURVANE_HAVE_DATA_CONTROL=1)
  endif()
endif()
