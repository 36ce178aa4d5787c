#!/usr/bin/env bash
# The agent as a compositor without a virtual keyboard or a data-control clipboard (GNOME) shows
# it, in a VM with headless sway: MURMURVANE_WAYLAND_HIDE hides those globals, so typing goes
# through a kernel keyboard of the agent's own with the session's layout. foot, a native Wayland
# window whose shell writes every byte it reads to a file on a terminal in raw mode, has the
# focus. The cases:
#   agent    the agent says once each that the globals are hidden, that it types through the
#            kernel keyboard with the layout "us", and that dictations are typed and the
#            clipboard history is off; a click on the palette's Tab key gives foot a tab
#   us       the platform's poster (x11_post_tool, as in wayland-typing.sh) types every
#            printable ASCII character, four times over: many times the key frames that the
#            compositor's buffer of a kernel keyboard holds; foot gets them exactly
#   de       with sway's keyboards and the poster both on "de": letters of their own (ä ß Ö),
#            characters on Shift and AltGr (° @ € ~ { | µ ²) arrive exactly; a CJK character
#            and an emoji, which the layout has no key for, are left out, each said once though
#            the CJK one comes twice, and the rest arrives
#
#   tests/vm/wayland-fallbacks.sh PATH/TO/murmurvane PATH/TO/x11_post_tool
#
# Without the VM harness ($MURMURVANE_VM_RUN, or ../shared/vm/run beside the repository) it
# says so and passes.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# = 2 ] || { echo "usage: $0 PATH/TO/murmurvane PATH/TO/x11_post_tool" >&2; exit 2; }
agent=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")

if [ "${VM_HARNESS:-}" != 1 ]; then
	. "$here/host.sh"
	find_harness "the Wayland fallback cases"
	[ -x "$agent" ] || { echo "vm: $agent is not an executable" >&2; exit 1; }
	exec "$here/boot.sh" "$run" --udev --seat --cpus 4 --timeout 400 \
		--pkg "sway seatd xwayland foot jq x11-utils x11-xserver-utils" -- "$here/wayland-fallbacks.sh" "$agent" "$tool"
fi

# ---- inside the VM -------------------------------------------------------------------------
VM_TESTS=$here
MOUSE_NAME="murmurvane vm mouse"
. "$here/lib.sh"
T0=$(uptime_s)
timings=()
hidden=zwp_virtual_keyboard_manager_v1,zwlr_data_control_manager_v1,ext_data_control_manager_v1
typing_keyboard="murmurvane virtual typing keyboard"

dump_logs() {
	local f
	for f in /tmp/agent.err /tmp/tool-*.err /tmp/sway.log /tmp/vmouse.err /tmp/foot.err; do
		[ -s "$f" ] && { echo "--- $f (tail)"; tail -n 30 "$f" | cut -c1-300; }
	done
	echo "--- typed"; od -c /tmp/typed 2>/dev/null | tail -20
}
bytes() { typed | od -An -c | tr -s ' \n' ' ' | cut -c1-200; }
# said_once FILE TEXT: exactly one line of FILE holds TEXT.
said_once() { [ "$(grep -cF -- "$2" "$1")" = 1 ]; }
# Both run as root, which /dev/uinput needs: the compositor's socket by its full path, since
# root's runtime folder is not sway's.
fallback_env=(MURMURVANE_WAYLAND_HIDE="$hidden" XDG_SESSION_TYPE=wayland)

# ---- the desktop
mouse_start
sway_start "default_border none" "focus_follows_mouse no" "input type:pointer accel_profile flat"
must "sway lists the uinput mouse as a pointer" wait_until 30 sway_has_input "$MOUSE_NAME" pointer
sway_x_display
must "XWayland lets root in" as_tester xhost +si:localuser:root >/dev/null
fallback_env+=(WAYLAND_DISPLAY="/run/user/1000/$WAYLAND_DISPLAY")
foot_start
# The pointer in the middle of foot, which fills the output.
mouse "move -3000 -3000" "move 500 400"
px=500 py=400
timings+=("desktop=$(since "$T0")")

# The input helper, which opens the devices and the typing keyboard for the agent.
helper_start "$(dirname "$agent")/murmurvane-input-helper"

# ---- agent: on its kernel input, so that the palette comes from a chord of the test's mouse
t=$(uptime_s)
mkdir -p /tmp/config/murmurvane
printf '[General]\nsounds=bool:false\nclickToFocus=bool:false\n' >/tmp/config/murmurvane/murmurvane.ini
env "${fallback_env[@]}" XKB_DEFAULT_LAYOUT=us XDG_CONFIG_HOME=/tmp/config "$agent" --print-ready --verbose \
	>/tmp/agent.out 2>/tmp/agent.err &
agent_pid=$!
must "agent: it prints ready" wait_until 120 grep -qx ready /tmp/agent.out
timings+=("agent.ready=$(since "$t")")
check "agent: it says once that the globals are hidden" said_once /tmp/agent.err \
	"murmurvane: Wayland: MURMURVANE_WAYLAND_HIDE hides ext_data_control_manager_v1, zwlr_data_control_manager_v1, zwp_virtual_keyboard_manager_v1: "
check "agent: it says once that it types through its kernel keyboard, with the layout \"us\"" said_once /tmp/agent.err \
	"murmurvane: typing: the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1); typing through a kernel keyboard of the agent's own, with the layout \"us\""
check "agent: it says once that dictations are typed and the clipboard history is off" said_once /tmp/agent.err \
	"; dictations are typed and the clipboard history is off"
check "agent: sway lists its typing keyboard" wait_until 30 sway_has_input "$typing_keyboard" keyboard

# The palette: a layer surface, whose place the agent names, or, when sway is too slow to show
# one (under emulation it now and then is), an XWayland window. Its Tab key is the second of
# the first row (460 px wide, 10 px padding, 6 px gaps, rows 34 px high).
palette_place() {
	local at
	at=$(sed -n 's/^murmurvane: layer shell: palette shown at \([0-9]*\),\([0-9]*\) .*/\1 \2/p' /tmp/agent.err | tail -n 1)
	[ -n "$at" ] || ! x_viewable palette || at=$(x_rect palette | cut -d' ' -f1,2)
	[ -n "$at" ] && echo "$at"
}
mouse "button middle down" "sleep 80" "button left down" "sleep 60" "button left up" "sleep 300" \
	"button middle up"
if wait_until 30 palette_place >/dev/null; then
	read -r lx ly <<<"$(palette_place)"
	grep -q '^murmurvane: layer shell: palette shown at ' /tmp/agent.err || echo "note: the palette is an XWayland window"
	kx=$((lx + 102)) ky=$((ly + 27))
	nap 1
	: >/tmp/typed
	mouse "move $((kx - px)) $((ky - py))" "sleep 300" "button left down" "sleep 60" "button left up"
	wait_until 30 typed_is $'\t'
	nap 1  # anything after the tab would be in by then
	check "agent: a click on the palette's Tab key at $kx,$ky gives foot a tab, and nothing else ($(bytes))" typed_is $'\t'
else
	check "agent: the chord shows the palette" false
fi
timings+=("agent=$(since "$t")")
kill -TERM "$agent_pid"
wait "$agent_pid"
must "agent: its typing keyboard is gone after SIGTERM" wait_until 30 sway_has_input "$typing_keyboard" ""

# kernel_type LAYOUT TEXT EXPECTED: the platform's poster, on the layout, types TEXT through its
# kernel keyboard once sway has it, and ends; true once foot has got EXPECTED, as it stays a
# second later. The keyboard goes with the poster: it has waited for sway to read what it typed.
mkdir -p /tmp/tool-config/murmurvane
printf '[General]\ninputBackend=string:x11\n' >/tmp/tool-config/murmurvane/murmurvane.ini  # it takes no devices
kernel_type() {
	local ok=0
	rm -f /tmp/post.go
	: >/tmp/typed
	env "${fallback_env[@]}" XKB_DEFAULT_LAYOUT="$1" XDG_CONFIG_HOME=/tmp/tool-config "$tool" \
		until /tmp/post.go text "$2" >/tmp/tool.out 2>"/tmp/tool-$1.err" &
	local pid=$!
	must "$1: sway lists the poster's typing keyboard" wait_until 60 sway_has_input "$typing_keyboard" keyboard
	: >/tmp/post.go
	wait "$pid" || ok=1
	wait_until 30 typed_is "$3" && nap 1 && typed_is "$3" || ok=1
	return $ok
}

# ---- us
t=$(uptime_s)
ascii=$($PY -c 'print("".join(chr(c) for c in range(0x20, 0x7f)) * 4, end="")')
kernel_type us "$ascii" "$ascii" || echo "note: us: foot got $(typed)"
check "us: the printable ASCII characters, four times over, arrive exactly (${#ascii} characters; got $(typed | wc -c) bytes)" \
	typed_is "$ascii"
check "us: the poster says once that it types through its kernel keyboard, with the layout \"us\"" said_once /tmp/tool-us.err \
	"typing through a kernel keyboard of the agent's own, with the layout \"us\""
check "us: it leaves nothing out" bash -c '! grep -q "has no key for" /tmp/tool-us.err'
timings+=("us=$(since "$t")")

# ---- de: sway's keyboards too. The poster gets the text in runs of 16 characters: the CJK
# character and the emoji in the third, the CJK character again in the fourth.
t=$(uptime_s)
sw input type:keyboard xkb_layout de >/dev/null
text='Grüße aus Köln: ä ß Ö ° @ € ~ {x} | µ ² 中 👍 weiter im Text 中 Ende'
want='Grüße aus Köln: ä ß Ö ° @ € ~ {x} | µ ²   weiter im Text  Ende'
kernel_type de "$text" "$want"
check "de: Shift and AltGr characters arrive exactly, the ones the layout lacks left out ($(bytes))" typed_is "$want"
check "de: the poster says once that it types through its kernel keyboard, with the layout \"de\"" said_once /tmp/tool-de.err \
	"typing through a kernel keyboard of the agent's own, with the layout \"de\""
check "de: one line says that the layout has no key for the two, and none says it again" bash -c \
	'grep -q "^murmurvane: typing: the keyboard layout \"de\" has no key for \"中\" \"👍\", " /tmp/tool-de.err &&
	[ "$(grep -c "has no key for" /tmp/tool-de.err)" = 1 ]'
timings+=("de=$(since "$t")")

timings+=("total=$(since "$T0")")
echo "timings (VM uptime s): ${timings[*]}"
if [ $failures = 0 ]; then echo "wayland-fallbacks: OK"; exit 0; fi
dump_logs
echo "wayland-fallbacks: $failures FAILED"
exit 1
