#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, asking apt only for what is
# missing. Safe to run again. clang 14 with its runtime libraries builds the sanitizer and fuzz
# builds; llvm-14 brings the symbolizer that names the lines in their reports.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev unicode-data
  clang-14 libclang-rt-14-dev llvm-14
  # The Linux agent: Qt 6 Widgets (with its X11 platform plugin), Xlib with XInput 2, XTest and
  # XFixes, libcanberra with the freedesktop sounds, fonts for the panels (CJK text falls back to
  # Droid Sans Fallback), and Qt's SVG icon engine, which reads the icon themes' tray icons.
  qt6-base-dev qt6-qpa-plugins libqt6svg6 libcanberra-dev sound-theme-freedesktop
  fonts-inter fonts-dejavu-core fonts-noto-color-emoji fonts-droid-fallback
  libx11-dev libxi-dev libxtst-dev libxfixes-dev
  # Its tests and benchmarks: a private X server, other clients (input, clipboard, tray host),
  # X utilities, screenshots, and GLib's gio to start an autostart entry as a session would.
  xvfb xauth xdotool xclip trayer x11-utils imagemagick xcompmgr libglib2.0-bin xinput
  # The validators of what the build installs: menu entry, software-centre record, manual page,
  # icons.
  desktop-file-utils appstream groff-base libxml2-utils
  # The desktops the agent's tests run it on: two window managers (xfwm4 reads its settings
  # through xfconfd, which a session bus of the test's own starts), and real applications
  # that a middle click pastes into or closes a tab in.
  openbox xfwm4 xfconf dbus-daemon xterm xfce4-terminal mousepad chromium
  # A screen reader's view of the agent: the AT-SPI bus and registry, and pyatspi as its client.
  at-spi2-core python3-pyatspi
  # Dictation on Linux: PulseAudio capture, pocketsphinx with its US English model; speech
  # for the tests and benchmarks (flite, sox).
  libpulse-dev pulseaudio pulseaudio-utils
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx pocketsphinx-en-us
  flite sox
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
