#!/usr/bin/env bash
# Installs the Debian 12 packages that running, building and testing need, asking apt only for
# what is missing. Safe to run again.
#
#   scripts/deps.sh [run|build|test]...
#
# run: what the agent needs at run time; build: what building it (the user build) needs; test:
# what the developer build's tests, benchmarks, sanitizer and fuzz builds need. Without an
# argument: all three.
set -euo pipefail

run=(
  # Qt's X11 platform plugin and its SVG icon engine (the icon themes' tray icons), the
  # freedesktop sounds, fonts for the panels (CJK text falls back to Droid Sans Fallback), the
  # audio server, pocketsphinx's US English model.
  qt6-qpa-plugins libqt6svg6 sound-theme-freedesktop
  fonts-inter fonts-dejavu-core fonts-noto-color-emoji fonts-droid-fallback
  pulseaudio pocketsphinx-en-us
)
build=(
  build-essential cmake ninja-build pkg-config libicu-dev
  # Qt 6 Widgets, libcanberra and ALSA (whose messages the agent routes), Xlib with XInput 2,
  # XTest and XFixes, PulseAudio, pocketsphinx, libevdev, libudev and libsystemd (the input
  # helper: the devices, the seat's user and systemd's socket), libwayland-client and xkbcommon
  # (the compositor's own connection: typing and the clipboard of native windows).
  qt6-base-dev libcanberra-dev libasound2-dev libx11-dev libxi-dev libxtst-dev libxfixes-dev
  libevdev-dev libudev-dev libsystemd-dev libwayland-dev libxkbcommon-dev
  libpulse-dev libpocketsphinx-dev libsphinxbase-dev
  # The model hub's downloads (libcurl). The Whisper engine: OpenBLAS (its pthread build, whose
  # threads openblas_set_num_threads sets), zlib (the compression ratio), nlohmann's JSON (the
  # model's files).
  libcurl4-openssl-dev libopenblas-pthread-dev zlib1g-dev nlohmann-json3-dev
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev unicode-data
  # clang 14 with its runtime libraries builds the sanitizer and fuzz builds; llvm-14 brings the
  # symbolizer that names the lines in their reports.
  clang-14 libclang-rt-14-dev llvm-14
  # The agent's tests and benchmarks: a private X server, other clients (input, clipboard, tray
  # host), X utilities, screenshots, and GLib's gio to start an autostart entry as a session would.
  xvfb xauth xdotool xclip trayer x11-utils imagemagick xcompmgr libglib2.0-bin xinput
  # The desktops the agent's tests run it on: two window managers (xfwm4 reads its settings
  # through xfconfd, which a session bus of the test's own starts), and real applications
  # that a middle click pastes into or closes a tab in.
  openbox xfwm4 xfconf dbus-daemon xterm xfce4-terminal mousepad chromium
  # A screen reader's view of the agent: the AT-SPI bus and registry, and pyatspi as its client.
  at-spi2-core python3-pyatspi
  # A core of the running agent, taken as a debugger takes it (gcore), for the test that no
  # dictated text or clip is in it.
  gdb
  # Speech for the dictation tests and benchmarks (the pocketsphinx tools, flite, sox, curl for
  # the benchmarks' Whisper models) and the audio server's tools.
  pocketsphinx flite sox curl pulseaudio-utils
  # The Whisper reference checks and the benchmarks' other voices and languages: espeak-ng's
  # speech, and a venv for their Python packages (the parts' numpy and transformers, the
  # engine's hub client).
  espeak-ng python3-venv
  # The desktops of the VM tests (tests/vm/, which boot this machine's kernel and root file
  # system): Xorg with the dummy video driver and libinput, headless sway with its seat daemon,
  # XWayland with xhost to let the agent in, a Wayland client that prints its events, and jq to
  # read sway's answers.
  xserver-xorg-core xserver-xorg-video-dummy xserver-xorg-input-libinput
  sway seatd xwayland x11-xserver-utils wev jq grim
  # systemd-socket-activate, which starts the input helper there as the socket unit would.
  systemd
  # A StatusNotifierItem host on sway (waybar's tray), and PyGObject for the tests' own watcher and
  # for reading what a host sees of the status item over D-Bus.
  waybar python3-gi
  # A Wayland terminal for the typing case under sway (tests/vm/wayland-typing.sh).
  foot
  # The model hub's tests: Python's venv, for the hub's own client that they check the cache
  # against.
  python3-venv
  # The installed files and the package: checking them.
  desktop-file-utils appstream groff-base libxml2-utils lintian
)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(run build test)
packages=()
for g in "${groups[@]}"; do
  case $g in
    run) packages+=("${run[@]}") ;;
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "scripts/deps.sh: unknown group '$g' (run, build or test)" >&2; exit 2 ;;
  esac
done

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
