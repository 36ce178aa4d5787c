#!/usr/bin/env bash
# The agent's kernel input backend on real kernel devices, one throwaway VM per desktop:
#   sway     headless sway reading the devices through libinput, XWayland for the agent's
#            panels, wev full-screen as the target; the agent with inputBackend unset, on a
#            Wayland session (XDG_SESSION_TYPE=wayland)
#   xorg     Xorg with the dummy video driver and libinput, xev as the target; the agent with
#            inputBackend=kernel
# The test's own uinput mouse and keyboard are the "physical" devices; a private PulseAudio
# daemon with a null source is the microphone. murmurvane-input-helper (beside the agent) opens
# the devices, started through systemd-socket-activate at the agent's first connection, serving
# root's agent. The cases, in this order on each desktop:
#   access   the udev rule tags nothing "uaccess": the session's user (tester) cannot open
#            /dev/uinput or any input device; (xorg) the helper refuses tester's agent, which
#            says in one line what to do and runs on the X server
#   ready    the helper holds the mouse for the agent (EVIOCGRAB by the test fails with EBUSY)
#            and has made virtual devices of its own
#   click    a short middle click reaches the target once, where it was pressed
#   drag     press, 40 px of motion, release within the hold delay: the press where it began,
#            motion, the release where it ended
#   wheel    a wheel notch and the side and extra buttons reach the target untouched
#   esc      while a recording runs, Esc is swallowed and the other keys reach the target; the
#            hold's release gives nothing, and the keyboard is let go afterwards
#   hotplug  a second mouse plugged in after ready is taken (its click comes through once, the
#            test cannot grab it) and let go when it is unplugged
#   chord    middle pressed, a left click within the hold delay, middle released after it: the
#            palette shows and the target gets no button at all; on sway the palette is a layer
#            surface (the screenshot shows it where the agent says, its X window stays unmapped)
#            and the target keeps the keyboard
#   palette  (sway) a click of the test's mouse on the palette's Tab key gives the target Tab; a
#            drag by its background moves the surface by as much; its close key hides it, and
#            the target gets no release of that click
#   xwayland (sway) over an XWayland window (xterm) the HUD shows beside the pointer; over a
#            native one (wev, in the esc case too) at the bottom centre of the output, where the
#            screenshot shows it
#   hidpi    (sway) with the output at scale 2, the palette is drawn at that scale, and shows
#            where the agent says
#   burst    20 chords in one burst, at machine speed, give the target no button
#   stall    the agent stopped (SIGSTOP), idle and during a recording: within 1 s the helper
#            gives the input back (a middle click, motion, keys and Esc reach the target, the
#            keyboard is free), and after SIGCONT nothing typed meanwhile comes again, the
#            recording has ended and a hold is the agent's again
#   sigterm  the agent quits; its virtual devices are gone and the mouse and keyboard are free
#   crash    an agent killed (SIGKILL) while a side button it passed on is down: the target gets
#            the button's release, the virtual devices are gone, the mouse is free
#
#   tests/vm/kernel-input.sh [--desktop-only] PATH/TO/murmurvane [sway|xorg]...
#
# Without a desktop named, both run at once, each line prefixed with its desktop's name.
# --desktop-only starts no agent and runs the cases that then see the raw devices (click, drag,
# wheel): a check of the desktops themselves. The VM harness (vm/run) is found through
# $MURMURVANE_VM_RUN or beside the repository, at ../shared/vm/run; without it the cases are
# skipped. With MURMURVANE_VM_LOGS=DIR, each VM leaves its logs (the agent's, the target's, the
# desktop's) in DIR/DESKTOP.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
desktop_only=0
[ "${1:-}" = --desktop-only ] && { desktop_only=1; shift; }
[ $# -ge 1 ] || { echo "usage: $0 [--desktop-only] PATH/TO/murmurvane [sway|xorg]..." >&2; exit 2; }
agent=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift

if [ "${VM_HARNESS:-}" != 1 ]; then
	. "$here/host.sh"
	find_harness "the kernel input cases"
	[ -x "$agent" ] || { echo "vm: $agent is not an executable" >&2; exit 1; }
	if [ -n "${MURMURVANE_VM_LOGS:-}" ]; then
		mkdir -p "$MURMURVANE_VM_LOGS" && MURMURVANE_VM_LOGS=$(cd "$MURMURVANE_VM_LOGS" && pwd) || exit 1
	fi
	desktops=("$@")
	[ ${#desktops[@]} -gt 0 ] || desktops=(sway xorg)
	common="pulseaudio pulseaudio-utils x11-utils"
	vm() {  # vm DESKTOP: that desktop's VM, in the foreground
		local flags pkg
		case $1 in
		sway) flags=(--udev --seat) pkg="sway seatd xwayland x11-xserver-utils wev jq grim xterm" ;;
		xorg) flags=(--udev) pkg="xserver-xorg-core xserver-xorg-video-dummy xserver-xorg-input-libinput xinput x11-xserver-utils" ;;
		*) echo "vm: unknown desktop '$1' (sway or xorg)" >&2; return 2 ;;
		esac
		local only=()
		[ $desktop_only = 0 ] || only=(--desktop-only)
		local logs=()
		[ -z "${MURMURVANE_VM_LOGS:-}" ] || logs=(--share "$MURMURVANE_VM_LOGS" --env MURMURVANE_VM_LOGS)
		"$here/boot.sh" "$run" "${flags[@]}" "${logs[@]}" --cpus 4 --timeout 400 --pkg "$pkg $common" \
			-- "$here/kernel-input.sh" "${only[@]}" "$agent" "$1"
	}
	if [ ${#desktops[@]} = 1 ]; then vm "${desktops[0]}"; exit; fi
	pids=()
	for d in "${desktops[@]}"; do
		(set -o pipefail; vm "$d" 2>&1 | sed -u "s/^/[$d] /") &
		pids+=($!)
	done
	status=0
	for p in "${pids[@]}"; do wait "$p" || status=1; done
	exit $status
fi

# ---- inside the VM -------------------------------------------------------------------------
desktop=${1:-}
VM_TESTS=$here
MOUSE_NAME="murmurvane vm mouse"
KEYBOARD_NAME="murmurvane vm keyboard"
. "$here/lib.sh"
T0=$(uptime_s)
timings=()
declare -A KEYCODE=([a]=38 [b]=56 [c]=54 [esc]=9)  # X and Wayland key codes: evdev's + 8

dump_logs() {
	local f
	for f in /tmp/agent.err /tmp/agent.out /tmp/helper.err /tmp/target.log /tmp/sway.log /tmp/Xorg.log /tmp/pulse.log /tmp/vmouse.err; do
		[ -s "$f" ] && { echo "--- $f (tail)"; tail -n 40 "$f" | cut -c1-300; }
	done
}
finish() {
	timings+=("total=$(since "$T0")")
	echo "timings (VM uptime s): ${timings[*]}"
	if [ -s /tmp/agent.err ]; then echo "agent stderr:"; sed 's/^/  /' /tmp/agent.err; fi
	if [ -s /tmp/helper.err ]; then echo "helper stderr:"; sed 's/^/  /' /tmp/helper.err; fi
	if [ -n "${MURMURVANE_VM_LOGS:-}" ]; then
		mkdir -p "$MURMURVANE_VM_LOGS/$desktop"
		cp /tmp/agent.err /tmp/agent.out /tmp/helper.err /tmp/target.log /tmp/sway.log /tmp/Xorg.log /tmp/pulse.log \
			/tmp/vmouse.err /tmp/palette.png /tmp/before.ppm /tmp/after.ppm /tmp/moved.ppm /tmp/nohud.ppm \
			/tmp/hud.ppm /tmp/xhud.ppm /tmp/hidpi.ppm "$MURMURVANE_VM_LOGS/$desktop/" 2>/dev/null
	fi
	if [ $failures = 0 ]; then echo "kernel-input $desktop: OK"; exit 0; fi
	dump_logs
	echo "kernel-input $desktop: $failures FAILED"
	exit 1
}
x_has_device() { x_device_id "$1" >/dev/null; }
# new_inputs: the input devices that were not there when input_names last wrote /tmp/inputs,
# on one line
new_inputs() {
	input_names >/tmp/inputs.now
	comm -13 /tmp/inputs /tmp/inputs.now | paste -sd, -
}
input_names() {  # the names of all input devices, one a line, sorted
	local f n
	for f in /sys/class/input/input*/name; do read -r n <"$f" && printf '%s\n' "$n"; done | sort
}

# ---- the desktops: each starts its target and defines target_events (the target's log from a
# line on, as tokens with root coordinates: m@X,Y motion, pB@X,Y / rB@X,Y press / release of X
# button B (4 and 5 are the wheel), kC+ / kC- key code C) and the agent's environment.
sway_up() {
	sway_start "default_border none" "focus_follows_mouse no" "input type:pointer accel_profile flat"
	must "sway lists the uinput mouse as a pointer" wait_until 30 sway_has_input "$MOUSE_NAME" pointer
	must "sway lists the uinput keyboard" wait_until 30 sway_has_input "$KEYBOARD_NAME" keyboard
	as_tester stdbuf -oL wev >/tmp/target.log 2>&1 &
	must "wev maps" wait_until 60 sway_mapped wev
	read -r wx wy _ <<<"$(sway_rect wev)"
	sway_x_display
	# XWayland lets in only sway's user; the agent runs as root, which the devices need here.
	must "XWayland lets root in" as_tester xhost +si:localuser:root >/dev/null
	# The agent is root, whose runtime folder is not sway's: the socket by its full path.
	agent_env=(XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="/run/user/1000/$WAYLAND_DISPLAY")
	agent_ini=''
}
sway_mapped() { sway_rect "$1" >/dev/null; }
sway_rect() {  # sway_rect APP_ID: "x y w h" of its visible window; false if there is none
	local r
	r=$(as_tester swaymsg -t get_tree 2>/dev/null | jq -r --arg a "$1" \
		'.. | objects | select(.app_id? == $a and .visible == true) | .rect | "\(.x) \(.y) \(.width) \(.height)"')
	[ -n "$r" ] && echo "$r"
}
# wev: positions are the surface's, shifted by its place; buttons carry evdev codes, keys X's.
sway_events() {
	awk -v from="$1" -v ox="$wx" -v oy="$wy" '
		function pos(s) { split(s, a, /, */); x = int(a[1]) + ox; y = int(a[2]) + oy }
		function out(e) { if (NR >= from) print e }
		/wl_pointer\] (enter|motion):/ { s = $0; sub(/.*x, y: /, "", s); pos(s); out("m@" x "," y); next }
		/wl_pointer\] button:/ { match($0, /button: [0-9]+/); b = substr($0, RSTART + 8, RLENGTH - 8)
			xb = b == 272 ? 1 : b == 273 ? 3 : b == 274 ? 2 : b == 275 ? 8 : b == 276 ? 9 : "?" b
			out(($0 ~ /state: 1/ ? "p" : "r") xb "@" x "," y); next }
		/wl_pointer\] axis: .*axis: 0/ { v = $0; sub(/.*value: /, "", v)
			w = (v + 0 < 0) ? 4 : 5; out("p" w "@" x "," y); out("r" w "@" x "," y); next }
		/wl_keyboard\] key:/ { match($0, /key: [0-9]+/); k = substr($0, RSTART + 5, RLENGTH - 5)
			out("k" k ($0 ~ /state: 1/ ? "+" : "-")) }' /tmp/target.log
}

xorg_up() {
	export DISPLAY=:1
	# Flat acceleration for every pointer, the agent's virtual one included.
	xorg_start 'MatchIsPointer "on"'
	must "Xorg added the uinput mouse through libinput" wait_until 30 x_has_device "$MOUSE_NAME"
	must "Xorg added the uinput keyboard" wait_until 30 x_has_device "$KEYBOARD_NAME"
	# No window manager: the keyboard focus follows the pointer (PointerRoot).
	stdbuf -oL xev -geometry 800x600+100+100 -event mouse -event keyboard >/tmp/target.log 2>&1 &
	must "xev is mapped" wait_until 60 x_viewable "Event Tester"
	agent_env=()
	agent_ini='inputBackend=string:kernel'
}
# xev: root coordinates; key codes are X's.
xorg_events() {
	tail -n +"$1" /tmp/target.log | awk '
		function pos() { s = $0; sub(/.*root:\(/, "", s); sub(/\).*/, "", s); return s }
		/^(ButtonPress|ButtonRelease|MotionNotify|KeyPress|KeyRelease) event/ { t = $1; getline; p = pos(); getline
			if (t == "MotionNotify") print "m@" p
			else if (t == "KeyPress" || t == "KeyRelease") { match($0, /keycode [0-9]+/); print "k" substr($0, RSTART + 8, RLENGTH - 8) (t == "KeyPress" ? "+" : "-") }
			else { match($0, /button [0-9]+/); print (t == "ButtonPress" ? "p" : "r") substr($0, RSTART + 7, RLENGTH - 7) "@" p } }'
}
target_events() { "${desktop}_events" "$@"; }

# events FROM_LINE: the target's events since that line, on one line, each run of motions as
# its last position.
events() {
	target_events "$1" | awk '/^m@/ { m = $0; next } { if (m) printf "%s ", m; m = ""; printf "%s ", $0 }
		END { if (m) printf "%s ", m }'
}
mark() { local n; n=$(wc -l </tmp/target.log); echo $((n + 1)); }
arrived() { local n; n=$(wc -l </tmp/target.log); [ "$n" -ge "$1" ]; }  # arrived FROM_LINE
# at X Y: the target has seen the pointer at X,Y last
at() { [ "$(target_events 1 | grep '^[mpr]' | tail -n 1 | sed 's/.*@//')" = "$1,$2" ]; }
# quiet: nothing more arrives for 2 s (late or repeated events would be in by then)
quiet() {
	local n
	n=$(wc -l </tmp/target.log)
	nap 2
	[ "$(wc -l </tmp/target.log)" = "$n" ]
}
# settle FROM: once something has arrived since mark FROM and then nothing more, the target's
# events since then in got; settle_quiet FROM: the same where nothing need arrive at all
settle() { wait_until 30 arrived "$1"; settle_quiet "$1"; }
settle_quiet() { wait_until 10 quiet; got=$(events "$1"); }

# ---- the desktop, its devices, the microphone
mouse_start
echo "devices: mouse $MOUSE_NODE, keyboard $KEYBOARD_NODE"
t=$(uptime_s)
case $desktop in
sway) sway_up ;;
xorg) xorg_up ;;
*) echo "unknown desktop '$desktop'"; exit 2 ;;
esac
timings+=("desktop=$(since "$t")")
# The pointer, tracked here: pushed into the corner, every move after it lands exactly.
mouse "move -3000 -3000"
px=0 py=0
move_to() {
	mouse "move $(($1 - px)) $(($2 - py))"
	px=$1 py=$2
	wait_until 30 at "$1" "$2" || echo "note: the target did not see the pointer at $1,$2"
}

# Without real-time scheduling: under emulation the kernel would kill the daemon for the CPU
# time it takes at real-time priority. Its cookie goes where the agent looks for it.
XDG_CONFIG_HOME=/tmp/config pulseaudio --daemonize=no --system=false -n --exit-idle-time=-1 \
	--use-pid-file=no --disable-shm=yes --realtime=no --high-priority=no \
	--log-target=stderr --log-level=error --load="module-null-source source_name=mic" \
	--load="module-native-protocol-unix auth-anonymous=1 socket=/run/pulse.sock" >/tmp/pulse.log 2>&1 &
export PULSE_SERVER=unix:/run/pulse.sock
must "the audio server has the null source as its default source" \
	wait_until 60 bash -c 'pactl info 2>/dev/null | grep -q "^Default Source: mic"'

helper_start "$(dirname "$agent")/murmurvane-input-helper"

# ---- access: with the package's udev rule, the session's user (tester) opens no keyboard, no
# mouse and not /dev/uinput; only the helper, root, does. An agent of a user the helper does
# not serve says what to do and runs on the X server's input.
if [ $desktop_only = 0 ]; then
	t=$(uptime_s)
	cp "$here/../../data/70-murmurvane.rules" /etc/udev/rules.d/
	udevadm control --reload-rules
	udevadm trigger --action=change /sys/devices/virtual/misc/uinput /sys/class/input/event*
	udevadm settle
	for node in /dev/uinput "$MOUSE_NODE" "$KEYBOARD_NODE"; do
		tags=$(udevadm info -q property -n "$node" | sed -n 's/^CURRENT_TAGS=//p')
		check "access: the rule gives $node to no session's user (tags ${tags:-none})" bash -c "! grep -q ':uaccess:' <<<'$tags'"
	done
	grep -q '^tester:' /etc/passwd || echo 'tester:x:1000:44:tester:/home/tester:/bin/bash' >>/etc/passwd
	# Every input device and /dev/uinput, opened as the program of the session's user that
	# would read the passwords typed or type in their place.
	opened=$(setpriv --reuid=1000 --regid=44 --clear-groups "$PY" - /dev/uinput /dev/input/event* <<'PY'
import os, sys
for node in sys.argv[1:]:
    try:
        os.close(os.open(node, os.O_RDWR if node.endswith("uinput") else os.O_RDONLY))
        print(node)
    except OSError:
        pass
PY
)
	check "access: the session's user opens none of /dev/uinput and the $(ls /dev/input/event* | wc -l) input devices (opened: ${opened:-none})" test -z "$opened"
	if [ "$desktop" = xorg ]; then
		mkdir -p /home/tester/.config/murmurvane
		printf '[General]\ninputBackend=string:kernel\n' >/home/tester/.config/murmurvane/murmurvane.ini
		chown -R 1000:44 /home/tester
		xhost +si:localuser:tester >/dev/null
		setpriv --reuid=1000 --regid=44 --clear-groups env HOME=/home/tester XDG_CONFIG_HOME=/home/tester/.config \
			"$agent" --print-ready >/tmp/agent-user.out 2>/tmp/agent-user.err &
		user_pid=$!
		wait_until 120 grep -qx ready /tmp/agent-user.out
		line=$(grep '^murmurvane: input: ' /tmp/agent-user.err)
		check "access: the helper refuses the agent of a user it does not serve, which says what to do in one line ($line)" \
			grep -q '^murmurvane: input: X11, since kernel input is not available (the input helper refused the agent: a client of uid 1000 is not .*): install the package' <<<"$line"
		check "access: the helper says so in one line" test "$(grep -c 'refused a connection: a client of uid 1000' /tmp/helper.err)" = 1
		check "access: the agent runs on the X server's input all the same" grep -qx ready /tmp/agent-user.out
		kill -TERM "$user_pid"
		wait "$user_pid"
	fi
	timings+=("access=$(since "$t")")
fi

input_names >/tmp/inputs
if [ $desktop_only = 0 ]; then
	mkdir -p /tmp/config/murmurvane
	# No focusing click: a hold's own left click would be among the target's events.
	printf '[General]\nsounds=bool:false\nclickToFocus=bool:false\n%s\n' "$agent_ini" \
		>/tmp/config/murmurvane/murmurvane.ini
	t=$(uptime_s)
	env "${agent_env[@]}" XDG_CONFIG_HOME=/tmp/config "$agent" --print-ready --verbose \
		>/tmp/agent.out 2>/tmp/agent.err &
	agent_pid=$!
	must "the agent prints ready" wait_until 120 grep -qx ready /tmp/agent.out
	timings+=("ready=$(since "$t")")
	echo "the agent is ready after $(since "$t") s; the devices the helper took for it:"
	grep -e 'took .*/dev/input/' /tmp/helper.err | sed 's/^/  /'
	grep -e '^murmurvane: input: ' /tmp/agent.err | sed 's/^/  /'
	made=$(new_inputs)
	echo "devices the helper made: ${made:-none}"
	mouse "grab $MOUSE_NODE"
	check "ready: the helper holds the mouse for the agent (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = EBUSY
	check "ready: the helper made a virtual pointer of its own" test -n "$made"
fi

# ---- click
t=$(uptime_s)
move_to 300 200
from=$(mark)
mouse "button middle down" "sleep 60" "button middle up"
settle "$from"
check "click: one press and one release of button 2 at 300,200 ($got)" test "$got" = "p2@300,200 r2@300,200 "
timings+=("click=$(since "$t")")

# ---- drag
t=$(uptime_s)
move_to 300 300
from=$(mark)
steps=()
for _ in 1 2 3 4 5 6 7 8; do steps+=("move 5 0" "sleep 25"); done
mouse "button middle down" "${steps[@]}" "button middle up"
px=340
settle "$from"
check "drag: a press of button 2 where it began, motion, then its release where it ended ($got)" \
	test "$got" = "p2@300,300 m@340,300 r2@340,300 "
timings+=("drag=$(since "$t")")

# ---- wheel and side buttons
t=$(uptime_s)
from=$(mark)
mouse "wheel 1" "sleep 100" "button side down" "sleep 40" "button side up" "sleep 100" \
	"button extra down" "sleep 40" "button extra up"
settle "$from"
check "wheel: one notch up, then the side and extra buttons (X buttons 8 and 9), at 340,300 ($got)" \
	test "$got" = "p4@340,300 r4@340,300 p8@340,300 r8@340,300 p9@340,300 r9@340,300 "
timings+=("wheel=$(since "$t")")

[ $desktop_only = 0 ] || finish

# panel_seen BEFORE.ppm SHOT.ppm X Y W H: from a screenshot without the panel to one with it,
# the share of the pixels that changed inside that rectangle (its rounded corners left out), of
# those that are dark, and of those changed in a 20 px band around it, in percent
panel_seen() {
	"$PY" - "$VM_TESTS" "$1" "$2" "${3:-0}" "${4:-0}" "${5:-1}" "${6:-1}" <<'PY'
import sys
sys.path.insert(0, sys.argv.pop(1))
import ppm
w, h, a = ppm.read(sys.argv[1])
_, _, b = ppm.read(sys.argv[2])
x0, y0, pw, ph = (int(v) for v in sys.argv[3:7])
inside = outside = changed_in = changed_out = dark = 0
for y in range(max(0, y0 - 20), min(h, y0 + ph + 20)):
    for x in range(max(0, x0 - 20), min(w, x0 + pw + 20)):
        i = (y * w + x) * 3
        diff = a[i:i + 3] != b[i:i + 3]
        # The rounded corners (radius 14) are left out of the inside.
        if x0 + 14 <= x < x0 + pw - 14 and y0 + 14 <= y < y0 + ph - 14:
            inside += 1; changed_in += diff; dark += max(b[i:i + 3]) < 110
        elif not (x0 <= x < x0 + pw and y0 <= y < y0 + ph):
            outside += 1; changed_out += diff
print(f"{100 * changed_in // max(1, inside)} {100 * dark // max(1, inside)} {100 * changed_out // max(1, outside)}")
PY
}

# ---- Esc during a recording
t=$(uptime_s)
from=$(mark)
hud_up() { xwininfo -root -tree 2>/dev/null | grep -q -e '"Listening' -e '"Loading the speech model'; }
# hud_place: where the agent last said it showed the HUD as a layer surface (--verbose);
# hud_places: how many times it said so
hud_place() { sed -n 's/^murmurvane: layer shell: hud shown at //p' /tmp/agent.err | tail -n 1; }
hud_places() { grep -c '^murmurvane: layer shell: hud shown at ' /tmp/agent.err; }
[ "$desktop" != sway ] || as_tester grim -t ppm /tmp/nohud.ppm 2>/dev/null || echo "note: grim took no screenshot"
mouse "button middle down"
check "esc: holding the middle button starts a recording (the HUD shows)" wait_until 60 hud_up
if [ "$desktop" = sway ]; then
	hud_layer() { [ "$(hud_places)" -ge 1 ]; }
	check "esc: the HUD is a layer surface" wait_until 30 hud_layer
	# The pointer has only been over wev, a native window: XWayland does not know where it is,
	# and the HUD goes to the bottom centre of the output (64 px above its edge).
	place=$(hud_place)
	check "esc: with the pointer over a native window the HUD is at the bottom centre ($place)" \
		grep -Eq "^the bottom centre of the compositor's output, [0-9]+x[0-9]+$" <<<"$place"
	hw=${place##*, } hh=${hw#*x} hw=${hw%x*}
	nap 1
	as_tester grim -t ppm /tmp/hud.ppm 2>/dev/null || echo "note: grim took no screenshot"
	read -r changed_in dark_in changed_out <<<"$(panel_seen /tmp/nohud.ppm /tmp/hud.ppm $(((1024 - ${hw:-0}) / 2)) $((768 - 64 - ${hh:-0})) "${hw:-0}" "${hh:-0}")"
	check "esc: the screenshot shows the HUD there (changed inside ${changed_in:-?}%, dark ${dark_in:-?}%, changed around it ${changed_out:-?}%)" \
		test "${changed_in:-0}" -ge 80 -a "${changed_out:-100}" -le 2
fi
wait_until 20 grep -qF "took $KEYBOARD_NAME" /tmp/helper.err || echo "note: the helper did not say that it took the keyboard"
mouse "grab $KEYBOARD_NODE"
check "esc: the helper holds the keyboard while the agent records (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = EBUSY
# Typing a moment into the recording, as a user does: a panel that takes the keyboard focus
# when it shows (as a window the desktop manages can) has it by then.
nap 1.5
mouse "key a tap" "sleep 100" "key b tap" "sleep 100" "key esc tap"
check "esc: Esc ends the recording (the HUD goes)" wait_until 30 bash -c '! xwininfo -root -tree 2>/dev/null | grep -q -e "\"Listening" -e "\"Loading the speech model"'
mouse "button middle up"
nap 2
mouse "key c tap"
settle "$from"
check "esc: the target got a, b and c, no Esc and no button ($got)" \
	test "$got" = "k${KEYCODE[a]}+ k${KEYCODE[a]}- k${KEYCODE[b]}+ k${KEYCODE[b]}- k${KEYCODE[c]}+ k${KEYCODE[c]}- "
mouse "grab $KEYBOARD_NODE"
check "esc: the keyboard is let go once the recording is over (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = grabbed
timings+=("esc=$(since "$t")")

# ---- a mouse plugged in after ready
t=$(uptime_s)
mouse plug
node2=$MOUSE_REPLY
wait_until 30 grep -qF "took $MOUSE_NAME 2" /tmp/helper.err || echo "note: the helper did not say that it took the second mouse"
nap 1
mouse "grab $node2"
check "hotplug: the helper holds the mouse plugged in later, $node2 (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = EBUSY
from=$(mark)
mouse "use 2" "button middle down" "sleep 60" "button middle up" "use 1"
settle "$from"
check "hotplug: its click reaches the target once, at 340,300 ($got)" test "$got" = "p2@340,300 r2@340,300 "
helper_has() { [ -n "$(find /proc/"$HELPER_PID"/fd -lname "$1*" 2>/dev/null)" ]; }
had=no
helper_has "$node2" && had=yes
mouse unplug
check "hotplug: the helper closes the mouse once it is unplugged (it had it open: $had)" \
	wait_until 30 bash -c "[ -z \"\$(find /proc/$HELPER_PID/fd -lname '$node2*' 2>/dev/null)\" ]"
check "hotplug: the agent is still running" kill -0 "$agent_pid"
timings+=("hotplug=$(since "$t")")


# ---- chord
t=$(uptime_s)
[ "$desktop" != sway ] || as_tester grim -t ppm /tmp/before.ppm 2>/dev/null || echo "note: grim took no screenshot"
from=$(mark)
# The left click comes while the middle press is still undecided: once a recording runs, the left
# button is the user's again and reaches the application.
mouse "button middle down" "sleep 80" "button left down" "sleep 60" "button left up" "sleep 300" \
	"button middle up"
if [ "$desktop" = sway ]; then
	# The palette is a layer surface of sway's, which get_tree does not list: the agent names
	# its place (--verbose), the screenshot shows it there, and its X window stays unmapped.
	layer_place() { sed -n 's/^murmurvane: layer shell: palette shown at \([0-9]*\),\([0-9]*\) \([0-9]*\)x\([0-9]*\)$/\1 \2 \3 \4/p' /tmp/agent.err | tail -n 1; }
	palette_layer() { grep -q '^murmurvane: layer shell: palette shown at ' /tmp/agent.err; }
	check "chord: the palette shows as a layer surface" wait_until 30 palette_layer
	read -r lx ly lw lh <<<"$(layer_place)"
	nap 1
	as_tester grim -t ppm /tmp/after.ppm 2>/dev/null || echo "note: grim took no screenshot"
	as_tester grim /tmp/palette.png 2>/dev/null
	read -r changed_in dark_in changed_out <<<"$(panel_seen /tmp/before.ppm /tmp/after.ppm "$lx" "$ly" "$lw" "$lh")"
	check "chord: the screenshot shows the palette at ${lx:-?},${ly:-?} ${lw:-?}x${lh:-?} (changed inside ${changed_in:-?}%, dark ${dark_in:-?}%, changed around it ${changed_out:-?}%)" \
		test "${changed_in:-0}" -ge 90 -a "${dark_in:-0}" -ge 60 -a "${changed_out:-100}" -le 2
	map_state=$(xwininfo -name palette 2>/dev/null | sed -n 's/^ *Map State: //p')
	check "chord: the palette's X window is not mapped (${map_state:-no window})" test "$map_state" = IsUnMapped
	focused=$(sw -t get_tree | jq -r '.. | objects | select(.focused? == true) | .app_id // .name')
	check "chord: the target keeps the keyboard focus under the palette (focused: $focused)" test "$focused" = wev
else
	check "chord: the palette shows" wait_until 30 x_viewable palette
fi
settle_quiet "$from"
check "chord: the target got no button ($got)" bash -c "! grep -q '[pr][0-9]' <<<'$got'"
timings+=("chord=$(since "$t")")

# ---- palette (sway): the test's mouse clicks the palette's Tab key (first row, second of
# seven keys: 460 px wide, 10 px padding, 6 px gaps, rows 34 px high); the focused target gets
# Tab, and no button
if [ "$desktop" = sway ] && [ -n "${lx:-}" ]; then
	t=$(uptime_s)
	kx=$((lx + 102)) ky=$((ly + 27))
	from=$(mark)
	mouse "move $((kx - px)) $((ky - py))" "sleep 300" "button left down" "sleep 60" "button left up"
	px=$kx py=$ky
	settle "$from"
	check "palette: a click on its Tab key at $kx,$ky gives the focused target Tab, and no button ($got)" \
		test "$got" = "k23+ k23- "
	# Dragged by its background (the padding left of the keys) 60 px right and 30 px down: the
	# surface follows and the target gets no button.
	from=$(mark)
	steps=()
	for _ in 1 2 3 4 5 6; do steps+=("move 10 5" "sleep 40"); done
	mouse "move $((lx + 5 - px)) $((ly + 100 - py))" "sleep 300" "button left down" "sleep 60" "${steps[@]}" \
		"sleep 200" "button left up"
	px=$((lx + 65)) py=$((ly + 130))
	moved() { grep -q "^murmurvane: layer shell: palette moved to $((lx + 60)),$((ly + 30)) " /tmp/agent.err; }
	wait_until 10 moved
	nap 1
	as_tester grim -t ppm /tmp/moved.ppm 2>/dev/null || echo "note: grim took no screenshot"
	read -r changed_in dark_in changed_out <<<"$(panel_seen /tmp/before.ppm /tmp/moved.ppm $((lx + 60)) $((ly + 30)) "$lw" "$lh")"
	check "palette: dragged by its background, it shows at $((lx + 60)),$((ly + 30)) (changed inside ${changed_in:-?}%, dark ${dark_in:-?}%, changed around it ${changed_out:-?}%; $(grep -c 'palette moved to' /tmp/agent.err) moves)" \
		test "${changed_in:-0}" -ge 90 -a "${dark_in:-0}" -ge 60 -a "${changed_out:-100}" -le 2
	settle_quiet "$from"
	check "palette: the drag gives the target no button ($got)" bash -c "! grep -q '[pr][0-9]' <<<'$got'"
	# Its close key hides it on the press: the release is still the palette's, the target gets
	# no button (a release of a press it never saw).
	kx=$((lx + 60 + 421)) ky=$((ly + 30 + 27))
	from=$(mark)
	mouse "move $((kx - px)) $((ky - py))" "sleep 300" "button left down" "sleep 300" "button left up"
	px=$kx py=$ky
	hidden() { grep -q '^murmurvane: layer shell: palette hidden$' /tmp/agent.err; }
	check "palette: its close key hides it" wait_until 10 hidden
	settle_quiet "$from"
	check "palette: the close key's release does not reach the target ($got)" bash -c "! grep -q '[pr][0-9]' <<<'$got'"
	timings+=("palette=$(since "$t")")
fi

# ---- xwayland (sway): over an XWayland window, XWayland has the pointer, and the HUD shows
# beside it; back over wev, it is at the bottom centre again
if [ "$desktop" = sway ]; then
	t=$(uptime_s)
	sw 'for_window [class="XTerm"] floating enable, move position 560 80, resize set 400 300' >/dev/null
	as_tester xterm -title xhud >/dev/null 2>&1 &
	xterm_rect() {
		sw -t get_tree 2>/dev/null | jq -r '.. | objects | select(.window_properties?.title? == "xhud" and .visible == true) | .rect | "\(.x) \(.y) \(.width) \(.height)"' | grep .
	}
	xterm_mapped() { xterm_rect >/dev/null; }
	must "xwayland: xterm maps" wait_until 60 xterm_mapped
	read -r xx xy xw xh <<<"$(xterm_rect)"
	# hold_at X Y: the pointer to X,Y, a hold until the HUD has said where it shows, then Esc
	hold_at() {
		local before
		before=$(hud_places)
		mouse "move -3000 -3000" "move $1 $2"
		nap 0.5
		mouse "button middle down"
		wait_until 60 bash -c "[ \$(grep -c '^murmurvane: layer shell: hud shown at ' /tmp/agent.err) -gt $before ]"
		place=$(hud_place)
		[ "$3" = "" ] || { nap 1; as_tester grim -t ppm "$3" 2>/dev/null; }
		mouse "key esc tap"
		wait_until 30 bash -c '! xwininfo -root -tree 2>/dev/null | grep -q -e "\"Listening" -e "\"Loading the speech model"'
		mouse "button middle up"
		nap 1
	}
	# Off the output's centre, where XWayland has the pointer before it ever saw it: a pointer
	# that moved and is where XWayland had it anyway counts as not known.
	px=$((xx + xw / 2 + 37)) py=$((xy + xh / 2 - 23))
	hold_at "$px" "$py" /tmp/xhud.ppm
	# The HUD's top-left corner, within a HUD's size of the pointer.
	beside_pointer() {
		[[ $place =~ ^([0-9]+),([0-9]+)\  ]] || return 1
		local x=${BASH_REMATCH[1]} y=${BASH_REMATCH[2]}
		((x > px - 400 && x < px + 100 && y > py - 200 && y < py + 100))
	}
	check "xwayland: over xterm (at $xx,$xy ${xw}x$xh) the HUD shows beside the pointer at $px,$py ($place)" beside_pointer
	hold_at 200 500 ""
	check "xwayland: back over wev the HUD is at the bottom centre again ($place)" \
		grep -Eq "^the bottom centre of the compositor's output, " <<<"$place"
	pkill -x xterm
	wait_until 30 bash -c '! pgrep -x xterm >/dev/null'
	timings+=("xwayland=$(since "$t")")

	# ---- hidpi (sway): the output at scale 2 (512x384 points on its 1024x768 pixels): the
	# palette is drawn with two pixels to a point, where the agent says it is
	t=$(uptime_s)
	sw output HEADLESS-1 scale 2 >/dev/null
	nap 2
	as_tester grim -t ppm /tmp/before2.ppm 2>/dev/null || echo "note: grim took no screenshot"
	shown=$(grep -c '^murmurvane: layer shell: palette shown at ' /tmp/agent.err)
	mouse "move -3000 -3000" "move 200 150" "sleep 300" \
		"button middle down" "sleep 80" "button left down" "sleep 60" "button left up" "sleep 300" "button middle up"
	shown_again() { [ "$(grep -c '^murmurvane: layer shell: palette shown at ' /tmp/agent.err)" -gt "$shown" ]; }
	check "hidpi: the chord shows the palette again" wait_until 30 shown_again
	scaled() { grep -q '^murmurvane: layer shell: palette drawn at scale 2$' /tmp/agent.err; }
	check "hidpi: the palette is drawn at scale 2" wait_until 10 scaled
	read -r lx ly lw lh <<<"$(layer_place)"
	nap 1
	as_tester grim -t ppm /tmp/hidpi.ppm 2>/dev/null || echo "note: grim took no screenshot"
	read -r changed_in dark_in changed_out <<<"$(panel_seen /tmp/before2.ppm /tmp/hidpi.ppm $((${lx:-0} * 2)) $((${ly:-0} * 2)) $((${lw:-0} * 2)) $((${lh:-0} * 2)))"
	check "hidpi: the screenshot shows it at ${lx:-?},${ly:-?} ${lw:-?}x${lh:-?} points (changed inside ${changed_in:-?}%, dark ${dark_in:-?}%, changed around it ${changed_out:-?}%)" \
		test "${changed_in:-0}" -ge 85 -a "${dark_in:-0}" -ge 60 -a "${changed_out:-100}" -le 2
	timings+=("hidpi=$(since "$t")")
fi

# ---- burst: 20 chords at machine speed give the target no button: no left click, no lone
# middle release. The palette toggles 20 times as fast, which leaves it shown or hidden; the
# stall case after this one hides it.
t=$(uptime_s)
from=$(mark)
burst=()
for _ in $(seq 20); do burst+=("button middle down" "button left down" "button left up" "button middle up"); done
mouse "${burst[@]}"
settle_quiet "$from"
check "burst: 20 chords in one burst give the target no button ($got)" bash -c "! grep -q '[pr][0-9]' <<<'$got'"
timings+=("burst=$(since "$t")")

# ---- stall: a stopped agent (SIGSTOP) gives the input back within 1 s. The helper waits at most
# 250 ms for a verdict and lets the press go on, stops filtering after 500 ms without a word
# from the agent, and lets the keyboards go; after SIGCONT nothing of what came meanwhile comes
# again. The times are from the stop to the target's seeing it, the VM's own 0.3-0.6 s of
# event delivery included.
t=$(uptime_s)
# A palette left shown would take the pointer's events from the target: a chord hides it.
palette_shown() {
	if [ "$desktop" = sway ]; then
		grep -E '^murmurvane: layer shell: palette (shown at |hidden$)' /tmp/agent.err | tail -n 1 | grep -q 'shown at'
	else
		x_viewable palette
	fi
}
nap 2
if palette_shown; then
	mouse "move -3000 -3000" "move 200 150" "sleep 300" \
		"button middle down" "sleep 80" "button left down" "sleep 60" "button left up" "sleep 300" "button middle up"
	wait_until 30 eval '! palette_shown' || echo "note: the palette did not hide"
fi
matches() { grep -Eq "$2" <<<"$(events "$1")"; }  # matches FROM REGEX
within() { awk -v t="$1" -v b="$2" 'BEGIN { exit !(t < b) }'; }  # within SECONDS BOUND
mouse "move -3000 -3000" "move 200 200"
nap 1
from=$(mark)
kill -STOP "$agent_pid"
stopped=$(uptime_s)
mouse "move 10 0" "sleep 30" "button middle down" "sleep 60" "button middle up"
wait_until 30 matches "$from" 'r2@'
took=$(since "$stopped")
settle_quiet "$from"
check "stall (idle): motion and a middle click reach the target once, $took s after the stop ($got)" \
	grep -Eqx 'm@[0-9]+,[0-9]+ p2@[0-9]+,[0-9]+ r2@[0-9]+,[0-9]+ ' <<<"$got"
check "stall (idle): the click arrives within 1 s of the stop, event delivery included ($took s)" within "$took" 1.0
before=$got
kill -CONT "$agent_pid"
nap 3
settle_quiet "$from"
check "stall (idle): after SIGCONT nothing comes again ($got)" test "$got" = "$before"

mouse "button middle down"
check "stall (recording): after SIGCONT a hold is the agent's again (the HUD shows)" wait_until 60 hud_up
nap 2
from=$(mark)
kill -STOP "$agent_pid"
stopped=$(uptime_s)
nap 0.7
mouse "grab $KEYBOARD_NODE"
free=$(since "$stopped")
check "stall (recording): the keyboard is free $free s after the stop (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = grabbed
check "stall (recording): within 1 s ($free s)" within "$free" 1.0
mouse "key a tap" "sleep 50" "key esc tap" "sleep 50" "move 10 0" "sleep 50" "button middle up"
wait_until 30 matches "$from" "k${KEYCODE[esc]}-"
settle_quiet "$from"
check "stall (recording): a, Esc and motion reach the target at once, and the hold's release does not ($got)" \
	grep -Eqx "k${KEYCODE[a]}\+ k${KEYCODE[a]}- k${KEYCODE[esc]}\+ k${KEYCODE[esc]}- m@[0-9]+,[0-9]+ " <<<"$got"
before=$got
# The HUD hidden keeps its window and the last words it showed: on sway the agent says when
# its layer surface goes, on Xorg no window of the agent's 44 px high is viewable.
hud_hides=$(grep -c '^murmurvane: layer shell: hud hidden$' /tmp/agent.err)
hud_gone() {
	if [ "$desktop" = sway ]; then
		[ "$(grep -c '^murmurvane: layer shell: hud hidden$' /tmp/agent.err)" -gt "$hud_hides" ]
		return
	fi
	local id
	for id in $(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*("murmurvane" "murmurvane").*/\1/p'); do
		xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' &&
			xwininfo -id "$id" 2>/dev/null | grep -q 'Height: 44$' && return 1
	done
	return 0
}
kill -CONT "$agent_pid"
resumed=$(uptime_s)
check "stall (recording): after SIGCONT the recording ends as at the release (the HUD goes, after $(wait_until 60 hud_gone; since "$resumed") s)" hud_gone
nap 2
settle_quiet "$from"
check "stall (recording): after SIGCONT nothing typed meanwhile comes again ($got)" test "$got" = "$before"
mouse "grab $KEYBOARD_NODE"
check "stall (recording): the keyboard stays free (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = grabbed
from=$(mark)
mouse "button middle down" "sleep 60" "button middle up"
settle "$from"
check "stall: the agent's middle click is one click again ($got)" grep -Eqx 'p2@[0-9]+,[0-9]+ r2@[0-9]+,[0-9]+ ' <<<"$got"
check "stall: the helper said why it stopped filtering" grep -q 'filtering stops, and the keyboards are let go' /tmp/helper.err
timings+=("stall=$(since "$t")")

# ---- sigterm
t=$(uptime_s)
kill -TERM "$agent_pid"
(nap 60; kill -KILL "$agent_pid" 2>/dev/null) &
watchdog=$!
wait "$agent_pid"
rc=$?
kill "$watchdog" 2>/dev/null
check "sigterm: the agent quits with status 0 (status $rc, after $(since "$t") s)" test $rc = 0
# The helper removes them as it sees the connection close.
no_new_inputs() { [ -z "$(new_inputs)" ]; }
wait_until 10 no_new_inputs
left=$(new_inputs)
check "sigterm: its virtual devices are gone (left: ${left:-none})" test -z "$left"
mouse "grab $MOUSE_NODE"
check "sigterm: the mouse is free (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = grabbed
mouse "grab $KEYBOARD_NODE"
check "sigterm: the keyboard is free (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = grabbed
timings+=("sigterm=$(since "$t")")

# ---- crash: killed while a button it passed on is down, the agent leaves nothing behind: the
# kernel ends its grabs as its files close, and the removal of its virtual pointer releases the
# button there
t=$(uptime_s)
input_names >/tmp/inputs
env "${agent_env[@]}" XDG_CONFIG_HOME=/tmp/config "$agent" --print-ready >/tmp/agent.out 2>/tmp/agent2.err &
agent_pid=$!
must "the agent prints ready again" wait_until 120 grep -qx ready /tmp/agent.out
from=$(mark)
mouse "button side down"
wait_until 30 arrived "$from"
kill -KILL "$agent_pid"
wait "$agent_pid" 2>/dev/null
settle_quiet "$from"
check "crash: the side button held through the agent is released when it dies ($got)" \
	grep -Eqx 'p8@[0-9]+,[0-9]+ r8@[0-9]+,[0-9]+ ' <<<"$got"
left=$(new_inputs)
check "crash: its virtual devices are gone (left: ${left:-none})" test -z "$left"
mouse "grab $MOUSE_NODE"
check "crash: the mouse is free (the test's grab: $MOUSE_REPLY)" test "$MOUSE_REPLY" = grabbed
mouse "button side up"
timings+=("crash=$(since "$t")")
finish
