#!/usr/bin/env bash
# The agent's status item on a Wayland desktop through StatusNotifierItem, in a throwaway VM:
# headless sway with XWayland for the agent, a session bus of the test's own, and waybar with
# its tray module as the StatusNotifierWatcher and host. Everything runs as sway's user, the
# agent on the X server's input (inputBackend=x11: its input is not what this checks). In order:
#   nohost    the agent starts before any tray host: one line says so and names the settings
#             file and --help
#   appears   waybar starts: the agent's item registers with its watcher, with its id, tooltip,
#             status, a drawn icon (IconPixmap) and its menu path
#   menu      the menu exported through com.canonical.dbusmenu lists the settings' entries
#   shown     a screenshot of the bar (grim) shows the icon's light glyph on the bar
#   restart   waybar is killed and starts again: the item registers with the new watcher
#
#   tests/vm/tray-sni.sh PATH/TO/murmurvane
#
# The VM harness (vm/run) is found through $MURMURVANE_VM_RUN or beside the repository, at
# ../shared/vm/run; without it the cases are skipped. With MURMURVANE_VM_LOGS=DIR the VM leaves
# its logs and the bar's screenshot (bar.png) in DIR/tray-sni.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 PATH/TO/murmurvane" >&2; exit 2; }
agent=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

if [ "${VM_HARNESS:-}" != 1 ]; then
	. "$here/host.sh"
	find_harness "the tray cases"
	[ -x "$agent" ] || { echo "vm: $agent is not an executable" >&2; exit 1; }
	logs=()
	if [ -n "${MURMURVANE_VM_LOGS:-}" ]; then
		mkdir -p "$MURMURVANE_VM_LOGS" && MURMURVANE_VM_LOGS=$(cd "$MURMURVANE_VM_LOGS" && pwd) || exit 1
		logs=(--share "$MURMURVANE_VM_LOGS" --env MURMURVANE_VM_LOGS)
	fi
	exec "$here/boot.sh" "$run" --udev --seat "${logs[@]}" --cpus 4 --timeout 500 \
		--pkg "sway seatd xwayland wev jq grim waybar dbus-daemon python3-gi pulseaudio" -- "$here/tray-sni.sh" "$agent"
fi

# ---- inside the VM -------------------------------------------------------------------------
VM_TESTS=$here
. "$here/lib.sh"
T0=$(uptime_s)
PROBE=$here/../linux/sni_probe.py

dump_logs() {
	local f
	for f in /tmp/agent.err /tmp/waybar.log /tmp/sway.log /tmp/dbus.log; do
		[ -s "$f" ] && { echo "--- $f (tail)"; tail -n 30 "$f" | cut -c1-300; }
	done
}
finish() {
	echo "tray-sni: took $(since "$T0") s"
	if [ -n "${MURMURVANE_VM_LOGS:-}" ]; then
		mkdir -p "$MURMURVANE_VM_LOGS/tray-sni"
		cp /tmp/agent.err /tmp/waybar.log /tmp/sway.log /tmp/dbus.log /tmp/probe.json /tmp/bar.png \
			"$MURMURVANE_VM_LOGS/tray-sni/" 2>/dev/null
	fi
	if [ $failures = 0 ]; then echo "tray-sni: OK"; exit 0; fi
	dump_logs
	echo "tray-sni: $failures FAILED"
	exit 1
}
as_tester() {
	${as_tester_exec:-} setpriv --reuid=1000 --regid=44 --clear-groups env HOME=/home/tester USER=tester LOGNAME=tester \
		XDG_RUNTIME_DIR=/run/user/1000 XDG_CONFIG_HOME=/home/tester/.config ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY} \
		${SWAYSOCK:+SWAYSOCK=$SWAYSOCK} ${DISPLAY:+DISPLAY=$DISPLAY} \
		${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS} "$@"
}
exec_as_tester() { as_tester_exec=exec as_tester "$@"; }
probe() { as_tester "$PY" "$PROBE" "$@" >/tmp/probe.json 2>>/tmp/probe.err; }
# item_field FIELD: that property of the first registered item, as jq prints it
item_field() { jq -r --arg f "$1" '.item[.items[0]][$f]' /tmp/probe.json; }
registered() { probe && [ "$(jq '.items | length' /tmp/probe.json)" -ge 1 ]; }
# waybar_up: waybar starts and its tray is the session's watcher and host
waybar_up() {
	# In a subshell that becomes waybar, so that $! is waybar's own.
	(exec_as_tester waybar -c /tmp/waybar.json -s /tmp/waybar.css >>/tmp/waybar.log 2>&1) &
	waybar_pid=$!
	wait_until 120 watcher_owned
}
watcher_owned() {
	as_tester dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
		string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
watcher_gone() { ! watcher_owned; }

# ---- the desktop: sway's user, sway, its X display, the session bus
sway_start "default_border none"
sway_x_display
mkdir -p /home/tester/.config/murmurvane
printf '[General]\nsounds=bool:false\ninputBackend=string:x11\n' >/home/tester/.config/murmurvane/murmurvane.ini
chown -R 1000:44 /home/tester
as_tester dbus-daemon --session --address=unix:path=/run/user/1000/bus --nofork --nopidfile >/tmp/dbus.log 2>&1 &
export DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus
must "the session bus runs" wait_until 60 test -S /run/user/1000/bus
# A dark bar as tall as the tray's icons, holding the tray alone.
echo '{"layer": "top", "position": "top", "height": 32, "modules-right": ["tray"], "tray": {"icon-size": 24, "spacing": 4}}' \
	>/tmp/waybar.json
echo 'window#waybar { background: #202020; } #tray { padding: 0 8px; }' >/tmp/waybar.css
echo "desktop up after $(since "$T0") s (DISPLAY $DISPLAY, $WAYLAND_DISPLAY)"

# ---- nohost
as_tester XDG_SESSION_TYPE=wayland "$agent" --print-ready >/tmp/agent.out 2>/tmp/agent.err &
agent_pid=$!
must "the agent prints ready" wait_until 120 grep -qx ready /tmp/agent.out
line=$(grep 'no system tray' /tmp/agent.err)
check "nohost: one line says no tray runs and names the settings file and --help ($line)" \
	grep -qx 'murmurvane: no system tray is running; .*/home/tester/.config/murmurvane/murmurvane.ini.*murmurvane --help.*' <<<"$line"

# ---- appears
t=$(uptime_s)
must "waybar takes the watcher's name" waybar_up
wait_until 120 registered
echo "the item registered $(since "$t") s after waybar started: $(jq -c .items /tmp/probe.json)"
check "appears: the agent's item registers with waybar's watcher" registered
check "appears: its id is the program's ($(item_field Id))" test "$(item_field Id)" = murmurvane
check "appears: its tooltip names it ($(item_field ToolTip))" test "$(item_field ToolTip)" = Murmurvane
check "appears: it is active ($(item_field Status))" test "$(item_field Status)" = Active
icons=$(jq -c '.item[.items[0]].IconPixmap' /tmp/probe.json)
check "appears: its icon is drawn, with a 22 px or 24 px image holding a glyph ($icons)" \
	jq -e '[.item[.items[0]].IconPixmap[] | select((.[0] == 22 or .[0] == 24) and .[2] > 50)] | length > 0' /tmp/probe.json >/dev/null
check "appears: it exports a menu ($(item_field Menu))" test "$(item_field Menu)" = /MenuBar

# ---- menu
entries=$(jq -r '.item[.items[0]].menu[]?' /tmp/probe.json)
echo "menu entries:"; sed 's/^/  /' <<<"$entries"
for want in 'Enabled [on]' 'Sounds' 'Hold time > 0.35s [on]' 'Insert method > Paste (fast) [on]' \
	'Language > English (United States) [on]' 'Start at login' 'Quit Murmurvane'; do
	check "menu: the layout lists '$want'" grep -qxF -- "$want" <<<"$entries"
done

# ---- shown: the icon's light glyph on the dark bar, at its right end
light_pixels() {  # light_pixels FILE.ppm: pixels brighter than 200 in the bar's right 200 px
	"$PY" - "$VM_TESTS" "$1" <<'PY'
import sys
sys.path.insert(0, sys.argv.pop(1))
import ppm
w, h, px = ppm.read(sys.argv[1])
print(sum(1 for y in range(min(h, 32)) for x in range(w - 200, w)
          if sum(px[(y * w + x) * 3:(y * w + x) * 3 + 3]) > 600))
PY
}
shown() { as_tester grim -t ppm -g "0,0 1024x32" /tmp/bar.ppm 2>/dev/null && [ "$(light_pixels /tmp/bar.ppm)" -gt 30 ]; }
wait_until 60 shown
lit=$(light_pixels /tmp/bar.ppm 2>/dev/null)
as_tester grim -g "0,0 1024x32" /tmp/bar.png 2>/dev/null || echo "note: grim took no screenshot"
check "shown: the bar shows the icon's glyph ($lit light pixels at its right end)" test "${lit:-0}" -gt 30

# ---- restart
kill -KILL "$waybar_pid"
wait "$waybar_pid" 2>/dev/null
check "restart: the watcher's name goes with waybar" wait_until 60 watcher_gone
check "restart: waybar starts again and takes it" waybar_up
check "restart: the item registers with the new watcher" wait_until 120 registered
check "restart: the agent is still running" kill -0 "$agent_pid"
kill -TERM "$agent_pid"
wait "$agent_pid"
finish
