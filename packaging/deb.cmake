# The Debian package, built by scripts/package.sh (cpack -G DEB in a user build): what the
# install rules put under the prefix, at /usr. The run-time dependencies are the libraries the
# binaries link (dpkg-shlibdeps finds their packages) and what they load or read by name.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murmurvane)
set(CPACK_PACKAGE_VENDOR "The Murmurvane developers")
set(CPACK_PACKAGE_CONTACT "The Murmurvane developers <murmurvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation and a mouse-driven keyboard")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded or read by name, so invisible to dpkg-shlibdeps: Qt's X11 platform plugin, its SVG
# icon engine and the icon theme the icons go into, and pocketsphinx's US English model; and a
# threaded build of OpenBLAS (libopenblas0 alone may be the serial one, which leaves the Whisper
# engine on one core). Recommended: an audio server to record from, the event sounds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qt6-qpa-plugins, libqt6svg6, hicolor-icon-theme, pocketsphinx-en-us, libopenblas0-pthread | libopenblas0-openmp")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, sound-theme-freedesktop")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The udev rule applied, and the input helper's socket enabled and started, when the package is
# installed; the helper stopped and both forgotten when it is removed (packaging/postinst,
# prerm, postrm).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
# The extended description; CPack puts the summary above it and indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Murmurvane turns the middle mouse button into push-to-talk dictation: hold it
and speak, release it to put the words into the focused application. A short
press is still an ordinary middle click. Recognition runs on the machine, with
pocketsphinx or a Whisper model downloaded from the model hub when the user
chooses one; nothing said is sent anywhere.

On Wayland a small sandboxed system service, murmurvane-input-helper, reads
the mouse (and, only during a dictation, Esc from the keyboards) for the
agent of the user at the seat; no user program is given the input devices.

Middle button and left click open a palette of keys that never takes the
keyboard focus, and a clipboard history offers recent copies. A status-bar
item's menu holds every setting.")

# What Debian asks of every package beside the program: a changelog and the copyright file (the
# project's licence), and the manual page compressed (src/CMakeLists.txt installs it as it is
# otherwise). Only the package has them: an install from source does not.
if(MURMURVANE_DEBIAN_FILES)
  configure_file(${PROJECT_SOURCE_DIR}/docs/murmurvane.1 ${CMAKE_CURRENT_BINARY_DIR}/murmurvane.1 COPYONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/murmurvane.1 COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/murmurvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/changelog COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/murmurvane)
  if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/murmurvane
            RENAME copyright)
  endif()
endif()

include(CPack)
