#!/usr/bin/env bash
# The clipboard on a Wayland desktop through data-control, in a throwaway VM: headless sway
# with XWayland, wl-copy and wl-paste as the other applications, and the tests' driver of the
# core (x11_core_tool) on the Linux platform as the agent builds it. The cases, in this order:
#   history    a wl-copy of another client lands in the history
#   concealed  a copy offering the password manager's hint beside its text does not (the copy
#              comes from a second driver, since wl-copy offers one type)
#   paste      a paste puts the words on the clipboard, wl-paste reads them, and the user's
#              clip set with wl-copy is back afterwards; neither lands in the history
#
#   tests/vm/wayland-clipboard.sh PATH/TO/x11_core_tool
#
# The VM harness (vm/run) is found through $MURMURVANE_VM_RUN or beside the repository, at
# ../shared/vm/run; without it the cases are skipped.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 PATH/TO/x11_core_tool" >&2; exit 2; }
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

if [ "${VM_HARNESS:-}" != 1 ]; then
	. "$here/host.sh"
	find_harness "the Wayland clipboard cases"
	[ -x "$tool" ] || { echo "vm: $tool is not an executable" >&2; exit 1; }
	exec "$here/boot.sh" "$run" --udev --seat --cpus 4 --timeout 400 --pkg "sway seatd xwayland x11-xserver-utils wl-clipboard jq" \
		-- "$here/wayland-clipboard.sh" "$tool"
fi

# ---- inside the VM -------------------------------------------------------------------------
VM_TESTS=$here
. "$here/lib.sh"

dump_logs() {
	local f
	for f in /tmp/history.out /tmp/history.err /tmp/insert.out /tmp/insert.err /tmp/copy.err /tmp/sway.log; do
		[ -s "$f" ] && { echo "--- $f (tail)"; tail -n 30 "$f" | cut -c1-300; }
	done
}

sway_start
sway_x_display
# The drivers run as sway's user, as the agent does: XWayland and the compositor let it in.
agent() { as_tester XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$WAYLAND_DISPLAY" DISPLAY="$DISPLAY" "$tool" "$@"; }
paste_now() { as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-paste --no-newline 2>/dev/null; }
copied() { grep -qxF "copied: $1" /tmp/history.out; }
printed() { grep -qx "$2" "$1" 2>/dev/null; }

agent history >/tmp/history.out 2>/tmp/history.err &
history_pid=$!
must "the history driver is ready" wait_until 60 printed /tmp/history.out ready
check "the driver takes the compositor's clipboard, not XWayland's (no fallback line)" \
	bash -c '! grep -q "clipboard:" /tmp/history.err'

# history: another client's copy is recorded.
as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-copy -- 'copied by wl-copy'
check "history: a wl-copy lands in the history" wait_until 30 copied 'copied by wl-copy'

# concealed: text with the password manager's hint beside it is left out; a plain copy made the
# same way right after it is recorded, so the history was listening.
agent copy 'a secret password' x-kde-passwordManagerHint=secret >/tmp/copy.out 2>/tmp/copy.err &
copy_pid=$!
must "the copying driver is ready" wait_until 60 printed /tmp/copy.out copied
types=$(as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-paste --list-types 2>/dev/null | sort | paste -sd' ')
check "concealed: the copy offers the text and the hint ($types)" \
	bash -c "grep -q x-kde-passwordManagerHint <<<'$types' && grep -q 'text/plain;charset=utf-8' <<<'$types'"
check "concealed: wl-paste reads its text" test "$(paste_now)" = 'a secret password'
as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-copy -- 'after the secret'
must "concealed: the copy after it is recorded" wait_until 30 copied 'after the secret'
check "concealed: the concealed copy is not in the history" bash -c "! grep -q 'secret password' /tmp/history.out"

# paste: the user's clip, the words pasted, the clip back.
as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-copy -- 'the user clip'
must "paste: the user's clip is on the clipboard" wait_until 30 copied 'the user clip'
agent insert 'dictated words' >/tmp/insert.out 2>/tmp/insert.err &
insert_pid=$!
must "paste: the driver inserted" wait_until 60 printed /tmp/insert.out inserted
check "paste: wl-paste reads the words" test "$(paste_now)" = 'dictated words'
user_back() { [ "$(paste_now)" = 'the user clip' ]; }
check "paste: the user's clip is back after the read" wait_until 30 user_back
nap 1
check "paste: neither the words nor the clip put back were recorded again" \
	test "$(grep -c '^copied: ' /tmp/history.out)" = 3
types=$(as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-paste --list-types 2>/dev/null | paste -sd' ')
check "paste: the clip put back offers every text type ($types)" \
	bash -c "for t in 'text/plain;charset=utf-8' UTF8_STRING TEXT STRING text/plain; do grep -qF \" \$t \" <<<' $types ' || exit 1; done"

for p in $insert_pid $history_pid $copy_pid; do kill "$p" 2>/dev/null; done
wait $insert_pid $history_pid $copy_pid 2>/dev/null  # sway stays: the VM ends with it
if [ $failures = 0 ]; then echo "wayland-clipboard: OK"; exit 0; fi
dump_logs
echo "wayland-clipboard: $failures FAILED"
exit 1
