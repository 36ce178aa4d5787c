# Wayland: the agent's own connection to the compositor and what it offers beside XWayland: the
# virtual keyboard that types into native windows, with keymaps of its own, the window list
# that names the focused native window's application, and the panels as layer surfaces.
# Included by linux/linux.cmake when libwayland-client and xkbcommon are found.
add_library(murmurvane_wayland STATIC
  ${CMAKE_CURRENT_LIST_DIR}/foreign_toplevels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layer_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layer_shell_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout_key_poster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/typing_keymap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/virtual_keyboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_event_poster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_focus.cpp
)
target_include_directories(murmurvane_wayland PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_wayland
  PUBLIC murmurvane_core murmurvane_x11 Qt6::Core Qt6::Widgets
  PRIVATE murmurvane_stderr_lines PkgConfig::MURMURVANE_WAYLAND_CLIENT PkgConfig::MURMURVANE_XKBCOMMON
    murmurvane_warnings)
