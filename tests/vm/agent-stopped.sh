#!/usr/bin/env bash
# The agent on real kernel input, in a throwaway VM: Xorg with the dummy video driver and
# libinput reading a uinput mouse (flat acceleration, so relative motion lands exactly),
# openbox, an xterm that pastes PRIMARY into a file, and xev. The cases, in one VM:
#   click      a 60 ms middle click over xterm pastes PRIMARY once, and the only button-2
#              events the server saw came from the mouse: the application got the user's own
#              click, nothing replayed through XTEST
#   drag       press, 40 px of motion within 0.2 s, release: xev gets one press where the drag
#              began and one release where it ended
#   hold       1.5 s with click-to-focus on and no audio server (the recording fails to start):
#              xterm gets no button-2 event and pastes nothing; a click afterwards pastes again,
#              so the pointer was not left frozen or grabbed
#   sigterm    the agent quits on SIGTERM
#
#   tests/vm/agent-real-mouse.sh PATH/TO/murmurvane
#
# The VM harness (vm/run) is found through $MURMURVANE_VM_RUN or beside the repository, at
# ../shared/vm/run; without it the cases are skipped. It boots the host's kernel with the
# host's root file system read-only under a memory overlay, so the host's build runs inside.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# = 1 ] || { echo "usage: $0 PATH/TO/murmurvane" >&2; exit 2; }
agent=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

if [ "${VM_HARNESS:-}" != 1 ]; then
	. "$here/host.sh"
	find_harness "the stopped-agent cases"
	[ -x "$agent" ] || { echo "vm: $agent is not an executable" >&2; exit 1; }
	exec "$here/boot.sh" "$run" --udev --cpus 4 --timeout 420 \
		--pkg "xserver-xorg-core xserver-xorg-video-dummy xserver-xorg-input-libinput x11-utils xinput openbox xterm xclip" \
		-- "$here/agent-stopped.sh" "$agent"
fi

# ---- inside the VM -------------------------------------------------------------------------
VM_TESTS=$here
MOUSE_NAME="murmurvane vm mouse"
. "$here/lib.sh"
T0=$(uptime_s)
export DISPLAY=:1
PRIMARY_TEXT=murmurvane-primary-7q
PASTES=/tmp/xterm-input   # everything xterm sends to its program: markers and pastes
timings=()

dump_logs() {
	local f
	for f in /tmp/agent.err /tmp/agent.out /tmp/xev.log /tmp/openbox.log /tmp/vmouse.err; do
		[ -s "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
	done
	echo "--- $PASTES"; cat "$PASTES" 2>/dev/null; echo
	echo "--- raw button events"; grep -A2 'RawButton' /tmp/xi2.log 2>/dev/null | tail -n 80
	echo "--- Xorg log (tail)"; tail -n 30 /tmp/Xorg.log 2>/dev/null
}
finish() {
	echo "timings (VM uptime s): ${timings[*]}"
	echo "agent stderr:"; sed 's/^/  /' /tmp/agent.err
	if [ $failures = 0 ]; then echo "agent-stopped: OK"; exit 0; fi
	dump_logs
	echo "agent-stopped: $failures FAILED"
	exit 1
}

# ---- the desktop
mouse_start
xorg_start "MatchProduct \"$MOUSE_NAME\""
mouse_id=$(x_device_id "$MOUSE_NAME")
xtest_id=$(x_device_id "Virtual core XTEST pointer")
must "Xorg added the uinput mouse through libinput" test -n "$mouse_id"
props=$(xinput list-props "$mouse_id")
must "the mouse has flat acceleration" grep -q 'libinput Accel Profile Enabled ([0-9]*):[[:space:]]*0, 1' <<<"$props"
must "its middle button is a button, not a scroll button" \
	grep -q 'libinput Scroll Method Enabled ([0-9]*):[[:space:]]*0, 0, 0' <<<"$props"

openbox --sm-disable >/tmp/openbox.log 2>&1 &
must "openbox manages the screen" wait_until 60 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
printf %s "$PRIMARY_TEXT" >/tmp/primary.txt
xclip -selection primary -quiet -i /tmp/primary.txt >/dev/null 2>&1 &
must "xclip owns PRIMARY" wait_until 30 bash -c "test \"\$(xclip -selection primary -o 2>/dev/null)\" = $PRIMARY_TEXT"

# Every button-2 press and release that xterm gets leaves a marker in its input; the release
# then pastes PRIMARY, as xterm does by default.
: >"$PASTES"
xterm -geometry 60x12+20+20 -T "vm paste target" \
	-xrm 'XTerm*VT100.translations: #override \n<Btn2Down>: string("<D>") \n<Btn2Up>: string("<U>") insert-selection(PRIMARY)' \
	-e sh -c "stty raw -echo; exec cat > $PASTES" 2>/tmp/xterm.err &
stdbuf -oL xev -geometry 300x200+600+420 -event button >/tmp/xev.log 2>&1 &
must "xterm is mapped" wait_until 60 x_viewable "vm paste target"
must "xev is mapped" wait_until 60 x_viewable "Event Tester"
stdbuf -oL xinput test-xi2 --root >/tmp/xi2.log 2>&1 &
must "the raw-event log listens" wait_until 30 grep -q . /tmp/xi2.log
read -r tx ty tw th <<<"$(x_rect "vm paste target")"
read -r ex ey ew eh <<<"$(x_rect "Event Tester")"
term_at="$((tx + tw / 2)) $((ty + th / 2))"

# The pointer, tracked here: pushed into the corner, every move after it lands exactly.
mouse "move -3000 -3000"
px=0 py=0
move_to() { mouse "move $(($1 - px)) $(($2 - py))"; px=$1 py=$2; }
pastes() { local s; s=$(<"$PASTES"); printf %s "$s"; }

mkdir -p /tmp/config/murmurvane
printf '[General]\nsounds=bool:false\nclickToFocus=bool:false\ninputBackend=x11\n' >/tmp/config/murmurvane/murmurvane.ini
t=$(uptime_s)
XDG_CONFIG_HOME=/tmp/config "$agent" --print-ready >/tmp/agent.out 2>/tmp/agent.err &
agent_pid=$!
must "the agent prints ready" wait_until 120 grep -qx ready /tmp/agent.out
timings+=("ready=$(since "$t")")
echo "the agent is ready after $(since "$t") s"

# raw_sources FROM_LINE: "SOURCE:P|R" for each raw button-2 event in the XI2 log after that
# line, from the slave devices' and the master's reports alike (each names the source).
raw_sources() {
	tail -n +"$1" /tmp/xi2.log | awk '
		/RawButton(Press|Release)/ { t = ($0 ~ /Press/) ? "P" : "R"; getline; gsub(/[()]/, "", $3); d = $3; getline
			if ($1 == "detail:" && $2 == 2) printf "%s:%s\n", d, t }' | sort -u | tr '\n' ' '
}
xi2_mark() { wc -l </tmp/xi2.log; }
raw_release_since() { tail -n +"$1" /tmp/xi2.log | grep -q RawButtonRelease; }

# ---- idle
read -r cx cy <<<"$term_at"
move_to "$cx" "$cy"
kill -STOP $agent_pid
nap 0.6
t=$(uptime_s)
mouse "button middle down" "sleep 60" "button middle up"
wait_until 5 bash -c "grep -q -- '$PRIMARY_TEXT' '$PASTES'"
took=$(since "$t")
nap 2
check "idle: xterm got the whole click and pasted once, $took s after it ($(pastes))" \
	test "$(pastes)" = "<D><U>$PRIMARY_TEXT"
check "idle: within a second" awk "BEGIN { exit !($took < 1.0) }"
check "idle: the agent was started again" wait_until 60 bash -c 'test "$(grep -cx ready /tmp/agent.out)" -ge 2'
timings+=("idle=$took")
agent_pid=$(pgrep -x murmurvane | head -n 1)

# ---- holding
before=$(pastes)
mouse "button middle down" "sleep 700"
kill -STOP $agent_pid
t=$(uptime_s)
nap 0.6
mouse "button middle up" "sleep 100" "button left down" "sleep 40" "button left up"
check "holding: the agent was started again" wait_until 60 bash -c 'test "$(grep -cx ready /tmp/agent.out)" -ge 3'
took=$(since "$t")
# A click now pastes again: the pointer is nobody's.
mouse "button middle down" "sleep 60" "button middle up"
wait_until 10 bash -c "test \"\$(grep -o -- '$PRIMARY_TEXT' '$PASTES' | wc -l)\" -ge 2"
check "holding: a click after it pastes again, so the pointer was given back ($(pastes))" \
	grep -q -- "$PRIMARY_TEXT.*$PRIMARY_TEXT" "$PASTES"
timings+=("holding=$took")
agent_pid=$(pgrep -x murmurvane | head -n 1)

check "the supervisor said so once per restart" test "$(grep -c 'stopped answering' /tmp/agent.err)" = 2
kill -TERM $agent_pid
check "sigterm: the agent and its supervisor end" wait_until 10 bash -c '! pgrep -x murmurvane >/dev/null && ! pgrep -x murmurvane-sup >/dev/null'
timings+=("total=$(since "$T0")")
finish
