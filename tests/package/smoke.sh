#!/usr/bin/env bash
# The Debian package as a user gets it: installs it with apt, runs the installed agent on a
# private Xvfb with openbox and a tray (trayer), then purges it and checks that nothing of it is
# left under /usr. Run as root (or with sudo at hand), on a machine where it may install.
#
#   tests/package/smoke.sh PACKAGE.deb DEVELOPER-BUILD
#
# The developer build gives the test's own clients: x11_target (the application, which prints
# the buttons it receives) and x11_mouse_tool (the user's mouse). Checks, one line each:
# `murmurvane --version` says the project's version, the input helper and its service are in
# place and its socket enabled (and no longer after the purge), the agent prints "ready", its icon shows
# inside the tray, and a short middle click reaches the application once.
set -euo pipefail
deb=$(realpath "$1")
tools=$(realpath "$2")/tests
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^project(Murmurvane VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

work=$(mktemp -d)
pids=()
passes=0
failures=0
installed=0
check() {  # DESCRIPTION COMMAND...: runs the command, prints the outcome
  if "${@:2}"; then
    echo "package: ok: $1"
    passes=$((passes + 1))
  else
    echo "package: FAILED: $1"
    failures=$((failures + 1))
  fi
}
purge() {
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq murmurvane >"$work/apt.log" 2>&1 || cat "$work/apt.log"
  installed=0
}
stop_desktop() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
# Whatever stops the test, the package goes again.
cleanup() {
  stop_desktop
  [ "$installed" -eq 0 ] || purge
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.02
  done
}

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  exit 1
}
installed=1
dpkg-query -L murmurvane >"$work/files"

check "murmurvane is on PATH at /usr/bin" test "$(command -v murmurvane)" = /usr/bin/murmurvane
check "the model probe is in /usr/libexec/murmurvane" test -x /usr/libexec/murmurvane/murmurvane-model-probe
check "the input helper is in /usr/libexec/murmurvane, and its service starts it there" \
  grep -qx 'ExecStart=/usr/libexec/murmurvane/murmurvane-input-helper' /usr/lib/systemd/system/murmurvane-input.service
check "the input helper's socket is enabled" test -L /etc/systemd/system/sockets.target.wants/murmurvane-input.socket
check "--version says $version" test "$(murmurvane --version)" = "murmurvane $version"

# A desktop of the test's own: its X server, home, settings and no audio server.
mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log" &
pids+=($!)
exec 3>&-
wait_for 10 test -s "$work/display"
export DISPLAY=:$(cat "$work/display") HOME=$work/home XDG_CONFIG_HOME=$work/home/config
export XDG_DATA_HOME=$work/home/data XDG_RUNTIME_DIR=$work/run PULSE_SERVER=unix:$work/run/none
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 10 wm_up
trayer --edge top --align right --widthtype pixel --width 120 --height 28 >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 xdotool search --classname trayer >/dev/null

"$tools/x11_target" --managed >"$work/target" 2>&1 &
pids+=($!)
wait_for 10 grep -qx ready "$work/target"

murmurvane --print-ready >"$work/agent" 2>"$work/agent.err" &
agent=$!
pids+=($agent)
# The speech model loads at start, first in the probe: a child of the agent while it runs.
probe=/usr/libexec/murmurvane/murmurvane-model-probe
probe_runs() {
  local child
  for child in $(pgrep -P "$agent"); do
    [ "$(readlink "/proc/$child/exe")" = "$probe" ] && return 0
  done
  return 1
}
check "the agent runs its model probe from /usr/libexec/murmurvane" wait_for 15 probe_runs
check "the agent prints ready" wait_for 15 grep -qx ready "$work/agent"

# The icon: a window of class murmurvane that the tray has embedded, one with an ancestor of
# class trayer.
icon_in_tray() {
  local id parent
  for id in $(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) .*("murmurvane" "murmurvane").*/\1/p'); do
    while parent=$(xwininfo -children -id "$id" | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p') &&
      [ -n "$parent" ] && [ "$parent" != 0x0 ]; do
      xprop -id "$parent" WM_CLASS 2>/dev/null | grep -q '"trayer"' && return 0
      id=$parent
    done
  done
  return 1
}
check "its icon shows in the tray" wait_for 10 icon_in_tray

"$tools/x11_mouse_tool" move 300 300 click 2 >/dev/null
clicks() { grep -c '^button-press 2 ' "$work/target" || true; }
wait_for 5 test "$(grep -c '^button-release 2 ' "$work/target")" -ge 1 || true
sleep 0.5  # a second copy would come by now
check "a short middle click reaches the application once" \
  test "$(clicks) $(grep -c '^button-release 2 ' "$work/target")" = "1 1"

kill -TERM "$agent"
status=0
wait "$agent" || status=$?
check "the agent quits on SIGTERM with status 0" test "$status" -eq 0
if [ "$failures" -gt 0 ]; then
  echo "package: the agent's standard error:"
  cat "$work/agent.err"
  echo "package: the application's lines:"
  cat "$work/target"
fi

stop_desktop
purge
left() {  # the package's files, and folders of its own, still on the disk
  local f
  while read -r f; do
    if [ -e "$f" ] && { [ ! -d "$f" ] || [ "$(basename "$f")" = murmurvane ]; }; then echo "$f"; fi
  done <"$work/files"
}
check "purged, its socket is no longer enabled" test ! -e /etc/systemd/system/sockets.target.wants/murmurvane-input.socket
check "purged, nothing of it is left under /usr" \
  test -z "$(left)$(dpkg-query -W -f='${Status}' murmurvane 2>/dev/null | grep -v not-installed)"
echo "package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
