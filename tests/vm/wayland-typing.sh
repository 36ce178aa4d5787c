#!/bin/bash
# Typing through the compositor's virtual keyboard, in a VM with headless sway: the platform's
# poster (driven by x11_post_tool on a Wayland session) types into foot, a native Wayland
# window whose shell writes every byte it reads to a file, on a terminal in raw mode. The
# cases: Unicode text arrives byte for byte ("héllo мир 👍"); a text with more distinct
# characters than one keymap holds arrives whole; Return arrives as the terminal's carriage
# return; key strokes carry their modifiers, Ctrl+Left arriving as ESC [1;5D and Alt+B as ESC b;
# Ctrl+V, which foot would read as the control character 0x16, is held back, since the
# compositor names foot as the activated window and foot is a terminal; the poster says nothing
# but its input path.
#
#   tests/vm/wayland-typing.sh PATH/TO/x11_post_tool
#
# Without the VM harness ($MURMURVANE_VM_RUN, or ../shared/vm/run beside the repository) it
# says so and passes.
here=$(cd "$(dirname "$0")" && pwd)
[ $# = 1 ] || { echo "usage: $0 PATH/TO/x11_post_tool" >&2; exit 2; }
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

if [ "${VM_HARNESS:-}" != 1 ]; then
	. "$here/host.sh"
	find_harness "the Wayland typing cases"
	exec "$here/boot.sh" "$run" --udev --seat --cpus 4 --timeout 400 --pkg "sway seatd xwayland foot jq" -- "$0" "$tool"
fi

# ---- inside the VM -------------------------------------------------------------------------
VM_TESTS=$here
MOUSE_NAME="murmurvane vm mouse"
KEYBOARD_NAME="murmurvane vm keyboard"
. "$here/lib.sh"

dump_logs() {
	local f
	for f in /tmp/tool.err /tmp/sway.log /tmp/vmouse.err; do
		[ -s "$f" ] && { echo "--- $f"; tail -30 "$f"; }
	done
	echo "--- typed"; od -c /tmp/typed 2>/dev/null | tail -20
}
# post COMMAND...: the platform's poster posts them on the Wayland session, as the agent would.
post() {
	as_tester env XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$WAYLAND_DISPLAY" DISPLAY="$DISPLAY" \
		XDG_CONFIG_HOME=/tmp/config "$tool" "$@" >>/tmp/tool.out 2>>/tmp/tool.err
}

mouse_start
sway_start "default_border none"
mkdir -p /tmp/config/murmurvane
chown 1000:44 /tmp/config /tmp/config/murmurvane
# The tool takes no devices: the X server's input path, keys still through the compositor.
printf '[General]\ninputBackend=x11\n' >/tmp/config/murmurvane/murmurvane.ini
chown 1000:44 /tmp/config/murmurvane/murmurvane.ini
sway_x_display
foot_start

text='héllo мир 👍'
post text "$text"
check "Unicode text arrives byte for byte ($(typed | od -An -tx1 | tr -d '\n' | cut -c1-48)...)" \
	wait_until 30 typed_is "$text"

: >/tmp/typed
many=$(python3 -c 'print("".join(chr(c) for c in range(0x4e00, 0x4e00 + 300)), end="")')
post text "$many"
check "300 distinct characters, more than one keymap holds, arrive whole" wait_until 60 typed_is "$many"

: >/tmp/typed
post key 37 none key 21 ctrl key 46 ctrl key 1 alt  # Return, Ctrl+V, Ctrl+Left, Alt+B
check "Return, Ctrl+Left and Alt+B arrive as CR, ESC [1;5D, ESC b, and Ctrl+V not as 0x16 ($(typed | od -An -c | tr -s ' \n' ' '))" \
	wait_until 30 typed_is "$(printf '\r\033[1;5D\033b')"
check "the tool said nothing on standard error but its input path" \
	bash -c '! grep -v "^murmurvane: input: X11 (inputBackend=x11)$" /tmp/tool.err' 
[ $failures = 0 ] || dump_logs
echo "wayland-typing: $([ $failures = 0 ] && echo OK || echo "$failures FAILED")"
[ $failures = 0 ]
