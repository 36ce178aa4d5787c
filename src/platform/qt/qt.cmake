# The Qt desktop behind the platform seams: the event loop, QSettings, screens, Qt Widgets panels
# and views, the status item, the CLIPBOARD pasteboard, libcanberra sounds, the XDG autostart
# entry and the stand-ins for speech and audio. Included by linux/linux.cmake.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MURMURVANE_CANBERRA REQUIRED IMPORTED_TARGET GLOBAL libcanberra)
# ALSA, which libcanberra plays through when the sound server does not: only for its message
# handler, so that its lines reach standard error as the agent's.
pkg_check_modules(MURMURVANE_ALSA REQUIRED IMPORTED_TARGET GLOBAL alsa)

# The help pages, where the program finds them next to itself: share/doc/murmurvane beside the
# bin folder it is installed in, and the same folder of the build tree (the program is in src/).
foreach(page input-access.html dictation.md)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page} ${CMAKE_BINARY_DIR}/share/doc/murmurvane/${page} COPYONLY)
endforeach()

add_library(murmurvane_linux_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/canberra_sounds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixed_places.cpp
  ${CMAKE_CURRENT_LIST_DIR}/no_speech.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_defaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_main_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_screens.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_status_bar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_login_items.cpp
)
target_include_directories(murmurvane_linux_services PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_linux_services
  PUBLIC murmurvane_core murmurvane_linux_common Qt6::Widgets Qt6::Gui
  PRIVATE Qt6::DBus murmurvane_x11 murmurvane_stderr_lines PkgConfig::MURMURVANE_CANBERRA PkgConfig::MURMURVANE_ALSA murmurvane_warnings)
