#!/usr/bin/env bash
# Dictation end to end on a Wayland desktop, in a throwaway VM: headless sway reading the test's
# uinput mouse and keyboard through libinput, with XWayland; a PulseAudio daemon whose default
# source is a pipe that the test feeds, at a microphone's pace, with flite speaking a phrase;
# the agent with its kernel input on the Wayland session; and foot, a native Wayland window
# whose shell writes every byte it reads to a file, on a terminal in raw mode. The middle
# button is held over foot, the phrase spoken, the button let go once the HUD has caught up.
# The HUD, an XWayland window here, shows at the bottom centre of the screen: XWayland does
# not know where the pointer is over foot. The cases, one agent each:
#   type     (insertMode=type) the words arrive typed through the virtual keyboard, and nothing
#            else: the phrase, capitalised, within the desktop tests' bound of wrong words, one
#            space after it
#   paste    exactly the words typed before (the same speech, the same recognition) arrive
#            pasted, and the user's clip, set with wl-copy before the hold, is on the clipboard
#            again afterwards (wl-paste)
#   unlisted the same with the compositor's window list hidden (MURMURVANE_WAYLAND_HIDE): foot is
#            a native window of no known application, so the words arrive typed, not as a paste
#            key a terminal would read as a control character; said once
#
#   tests/vm/wayland-dictation.sh PATH/TO/murmurvane
#
# The VM harness (vm/run) is found through $MURMURVANE_VM_RUN or beside the repository, at
# ../shared/vm/run; without it the cases are skipped.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# = 1 ] || { echo "usage: $0 PATH/TO/murmurvane" >&2; exit 2; }
agent=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

if [ "${VM_HARNESS:-}" != 1 ]; then
	. "$here/host.sh"
	find_harness "the Wayland dictation cases"
	[ -x "$agent" ] || { echo "vm: $agent is not an executable" >&2; exit 1; }
	exec "$here/boot.sh" "$run" --udev --seat --cpus 4 --timeout 400 \
		--pkg "sway seatd xwayland foot wl-clipboard jq x11-utils x11-xserver-utils pulseaudio pulseaudio-utils flite sox" \
		-- "$here/wayland-dictation.sh" "$agent"
fi

# ---- inside the VM -------------------------------------------------------------------------
VM_TESTS=$here
MOUSE_NAME="murmurvane vm mouse"
KEYBOARD_NAME="murmurvane vm keyboard"
. "$here/lib.sh"
T0=$(uptime_s)
timings=()
phrase="please open the door and turn on the light"
users_clip="the user's own clip"

dump_logs() {
	local f
	for f in /tmp/agent.err /tmp/sway.log /tmp/pulse.log /tmp/vmouse.err /tmp/foot.err; do
		[ -s "$f" ] && { echo "--- $f (tail)"; tail -n 40 "$f" | cut -c1-300; }
	done
	echo "--- typed"; od -c /tmp/typed 2>/dev/null | tail -20
}
typed_bytes() { local n; n=$(wc -c </tmp/typed); [ "$n" -ge "$1" ]; }
# heard TEXT: the phrase as the agent puts it in: capitalised, words with one space between
# them and one after the last, at most 4 words in 10 wrong (substituted, left out or added), as
# the desktop tests allow.
heard() {
	[[ $1 =~ ^[A-Z][^[:space:][:cntrl:]]*(\ [^[:space:][:cntrl:]]+)*\ $ ]] && $PY -c '
import re, sys
ref, hyp = (re.findall(r"[a-z0-9]+", s.lower()) for s in sys.argv[1:])
row = list(range(len(hyp) + 1))
for i, r in enumerate(ref, 1):
    prev, row[0] = row[0], i
    for j, h in enumerate(hyp, 1):
        prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
sys.exit(0 if row[-1] * 10 <= len(ref) * 4 else 1)' "$phrase" "$1"
}
clipboard() { as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-paste --no-newline 2>/dev/null; }
clipboard_is() { [ "$(clipboard)" = "$1" ]; }

# The HUD, an XWayland window, as any X client sees it: HUD_ID once it has shown, HUD_SHOWN
# and HUD_NAME (the text it shows) at each look.
HUD_ID=
hud_found() {
	HUD_ID=$(xwininfo -root -tree 2>/dev/null | awk '/"(Listening|Loading the speech model)/ { print $1; exit }')
	[ -n "$HUD_ID" ]
}
hud_look() {
	local info
	info=$(xwininfo -id "$HUD_ID" 2>/dev/null)
	HUD_RECT=$(awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
		/^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { if (w) print x, y, w, h }' <<<"$info")
	HUD_NAME=$(sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p' <<<"$info")
	HUD_SHOWN=0
	grep -q 'Map State: IsViewable' <<<"$info" && HUD_SHOWN=1
}
# The user lets go once the HUD has caught up with what was said: words, two thirds of them.
said=$(wc -w <<<"$phrase")
hud_caught_up() {
	hud_look
	local words
	read -ra words <<<"$HUD_NAME"
	[ "$HUD_SHOWN" = 1 ] && [[ $HUD_NAME != Listening* && $HUD_NAME != Loading* ]] &&
		[ $((${#words[@]} * 3)) -ge $((said * 2)) ]
}
hud_gone() { hud_look; [ "$HUD_SHOWN" = 0 ]; }

# ---- the desktop
mouse_start
sway_start "default_border none" "focus_follows_mouse no" "input type:pointer accel_profile flat"
must "sway lists the uinput mouse as a pointer" wait_until 30 sway_has_input "$MOUSE_NAME" pointer
sway_x_display
# XWayland lets in only sway's user; the agent runs as root, which the devices need here.
must "XWayland lets root in" as_tester xhost +si:localuser:root >/dev/null
foot_start
# The pointer in the middle of foot, which fills the output.
mouse "move -3000 -3000" "move 500 400"
timings+=("desktop=$(since "$T0")")

# The input helper, which opens the devices and the typing keyboard for the agent.
helper_start "$(dirname "$agent")/murmurvane-input-helper"

# ---- the microphone: the phrase as a pipe source delivers it, 16 kHz mono s16le, with 0.3 s
# of silence before and after
flite -voice slt -t "$phrase" -o /tmp/phrase.wav
sox /tmp/phrase.wav -t raw -r 16000 -e signed -b 16 -c 1 /tmp/phrase.raw pad 0.3 0.3
must "flite spoke the phrase" test -s /tmp/phrase.raw
# Without real-time scheduling: under emulation the kernel would kill the daemon for the CPU
# time it takes at real-time priority. Its cookie goes where the agent looks for it.
XDG_CONFIG_HOME=/tmp/config pulseaudio --daemonize=no --system=false -n --exit-idle-time=-1 \
	--use-pid-file=no --disable-shm=yes --realtime=no --high-priority=no \
	--log-target=stderr --log-level=error \
	--load="module-pipe-source source_name=mic file=/tmp/mic.fifo format=s16le rate=16000 channels=1" \
	--load="module-native-protocol-unix auth-anonymous=1 socket=/run/pulse.sock" >/tmp/pulse.log 2>&1 &
export PULSE_SERVER=unix:/run/pulse.sock
must "the audio server has the pipe source as its default source" \
	wait_until 60 bash -c 'pactl info 2>/dev/null | grep -q "^Default Source: mic"'
# speak: the phrase into the pipe, in 20 ms pieces at a microphone's pace.
speak() {
	$PY -c '
import sys, time
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb", buffering=0) as mic:
    due = time.monotonic()
    for at in range(0, len(data), 640):
        mic.write(data[at:at + 640])
        due += 0.02
        time.sleep(max(0.0, due - time.monotonic()))' /tmp/phrase.raw /tmp/mic.fifo
}

# dictate CASE SETTINGS: an agent with those settings, one hold over foot with the phrase spoken
# into it, until what foot got has stopped growing.
dictate() {
	local name=$1 t
	t=$(uptime_s)
	mkdir -p /tmp/config/murmurvane
	# The HUD as an XWayland window (panels=window), whose text and map state any X client can
	# read: the hold is let go once it has caught up. The HUD as a layer surface is checked in
	# kernel-input.sh.
	printf '[General]\nsounds=bool:false\npanels=string:window\n%s\n' "$2" >/tmp/config/murmurvane/murmurvane.ini
	env ${3:+"$3"} XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="/run/user/1000/$WAYLAND_DISPLAY" XDG_CONFIG_HOME=/tmp/config \
		"$agent" --print-ready >/tmp/agent.out 2>/tmp/agent.err &
	agent_pid=$!
	must "$name: the agent prints ready" wait_until 120 grep -qx ready /tmp/agent.out
	timings+=("$name.ready=$(since "$t")")
	: >/tmp/typed
	mouse "button middle down"
	must "$name: holding the middle button over foot shows the HUD" wait_until 60 hud_found
	# Over foot, a native window, XWayland does not know where the pointer is: the HUD shows
	# at the bottom centre of the screen, 64 px above its edge.
	nap 0.5
	hud_look
	local x y w h
	read -r x y w h <<<"$HUD_RECT"
	check "$name: the HUD is at the bottom centre of the screen ($HUD_RECT)" \
		test -n "$w" -a "${x:-0}" = $(((1024 - ${w:-0}) / 2)) -a "${y:-0}" = $((768 - 64 - ${h:-0}))
	speak
	wait_until 60 hud_caught_up || echo "note: $name: the HUD did not catch up with the phrase ($HUD_NAME)"
	mouse "button middle up"
	check "$name: the HUD goes after the release" wait_until 60 hud_gone
	wait_until 30 typed_bytes $((${#phrase} / 2))
	nap 2  # anything after the words would be in by then
	timings+=("$name.dictation=$(since "$t")")
}
finish_agent() {
	kill -TERM "$agent_pid"
	wait "$agent_pid"
	echo "agent stderr ($1):"
	sed 's/^/  /' /tmp/agent.err
}

# ---- type
dictate type 'insertMode=string:type'
words=$(typed)
check "type: foot got the phrase, and nothing else (\"$words\": $(typed | od -An -c | tr -s ' \n' ' '))" \
	heard "$(typed)"
finish_agent type

# ---- paste
as_tester WAYLAND_DISPLAY="$WAYLAND_DISPLAY" wl-copy -- "$users_clip"
must "paste: the user's clip is on the clipboard" wait_until 30 clipboard_is "$users_clip"
dictate paste ''
check "paste: foot got exactly the words typed before, \"$words\" ($(typed | od -An -c | tr -s ' \n' ' '))" \
	typed_is "$words"
check "paste: the user's clip is back on the clipboard" wait_until 30 clipboard_is "$users_clip"
finish_agent paste

# ---- unlisted: paste on a compositor that does not say which window has the keyboard
dictate unlisted '' MURMURVANE_WAYLAND_HIDE=zwlr_foreign_toplevel_manager_v1
check "unlisted: foot, a native window of no known application, got the words typed, \"$words\" ($(typed | od -An -c | tr -s ' \n' ' '))" \
	typed_is "$words"
check "unlisted: the agent said once that text is typed into native windows" \
	test "$(grep -c 'text is typed into native windows' /tmp/agent.err)" = 1
finish_agent unlisted

timings+=("total=$(since "$T0")")
echo "timings (VM uptime s): ${timings[*]}"
if [ $failures = 0 ]; then echo "wayland-dictation: OK"; exit 0; fi
dump_logs
echo "wayland-dictation: $failures FAILED"
exit 1
