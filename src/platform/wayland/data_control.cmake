# The Wayland compositor's clipboard through its data-control global: the protocol's tables,
# the MIME type mapping, the reads with a deadline and the pasteboard on them. Included by
# linux/linux.cmake beside wayland.cmake, whose connection it uses.
add_library(murmurvane_data_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/data_control_pasteboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_control_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fd_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_types.cpp
)
target_include_directories(murmurvane_data_control PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(murmurvane_data_control
  PUBLIC murmurvane_core
  PRIVATE Qt6::Core murmurvane_wayland murmurvane_linux_services murmurvane_stderr_lines PkgConfig::MURMURVANE_WAYLAND_CLIENT
    murmurvane_warnings)
