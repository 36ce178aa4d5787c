# The Linux desktop services behind the platform seams: screens and the one conversion between
# the desktop's coordinates and the core's, Qt Widgets panels and views, the status
# item, the CLIPBOARD pasteboard, libcanberra sounds, the XDG autostart entry, the X11 trust
# probe, and the stand-ins for speech and audio. Included by src/CMakeLists.txt when Qt 6
# Widgets is found; the platform root links it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MURMURVANE_CANBERRA REQUIRED IMPORTED_TARGET GLOBAL libcanberra)
pkg_check_modules(MURMURVANE_XLIB REQUIRED IMPORTED_TARGET GLOBAL x11 xi xtst xfixes)

# The help pages, where the program finds them next to itself: share/doc/murmurvane beside the
# bin folder it is installed in, and the same folder of the build tree (the program is in src/).
foreach(page input-access.html dictation.md)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page} ${CMAKE_BINARY_DIR}/share/doc/murmurvane/${page} COPYONLY)
endforeach()

add_library(murmurvane_linux_services STATIC
  platform/linux/canberra_sounds.cpp
  platform/linux/linux_coordinates.cpp
  platform/linux/linux_words.cpp
  platform/linux/qt_screens.cpp
  platform/linux/no_speech.cpp
  platform/linux/qt_clipboard.cpp
  platform/linux/qt_color.cpp
  platform/linux/qt_panel.cpp
  platform/linux/qt_status_bar.cpp
  platform/linux/qt_system.cpp
  platform/linux/x11_selection_reader.cpp
  platform/linux/qt_views.cpp
  platform/linux/xdg_login_items.cpp
  platform/linux/xinput_permissions.cpp
)
target_include_directories(murmurvane_linux_services PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(murmurvane_linux_services
  PUBLIC murmurvane_core Qt6::Widgets Qt6::Gui
  PRIVATE murmurvane_stderr_lines PkgConfig::MURMURVANE_CANBERRA PkgConfig::MURMURVANE_XLIB murmurvane_warnings)
