# Helpers for the cases that run inside the VM (bash, sourced). Under emulation every exec
# costs 50-120 ms, so the waits use builtins, and every wait is for a state that can be seen,
# with a timeout of tens of seconds.

PY=/usr/bin/python3  # the system's: a version manager's shim on PATH starts ten times slower
failures=0

# The first line of every case's output, at once: that the VM booted and the command runs
# (tests/vm/boot.sh starts a VM again that says nothing for minutes).
read -r _up _ </proc/uptime
echo "vm: booted; the command starts at ${_up} s of the VM's uptime"

# nap SECONDS: sleep without forking (a read that times out on a FIFO nobody writes to).
_napfifo=/tmp/.nap.$$
mkfifo "$_napfifo" && exec {_napfd}<>"$_napfifo" && rm -f "$_napfifo"
nap() { read -r -t "$1" -u "$_napfd" _ || :; }

uptime_s() { local u _; read -r u _ </proc/uptime; echo "$u"; }
since() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }'; }

# wait_until TIMEOUT_S COMMAND...: true as soon as COMMAND is, false after the timeout.
wait_until() {
	local end=$((SECONDS + $1))
	shift
	until "$@"; do
		[ $SECONDS -lt $end ] || return 1
		nap 0.1
	done
}

check() {  # check "what" COMMAND...
	local what=$1
	shift
	if "$@"; then echo "PASS $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# must "what" COMMAND...: a state the cases after it need; without it they would only fail too.
must() {
	local what=$1
	shift
	"$@" && return 0
	echo "FAIL $what"
	dump_logs
	exit 1
}

# --- the mouse (vmouse.py): a gesture is a list of commands, run in one go; mouse returns
# when the last of them was done, with the last one's answer (plug, grab) in MOUSE_REPLY.
# With KEYBOARD_NAME set, mouse_start also makes a keyboard. MOUSE_NODE and KEYBOARD_NODE are
# their /dev/input nodes.
mouse_start() {
	MOUSE_CTL=/run/vmouse.ctl MOUSE_READY=/run/vmouse.ready
	mkfifo "$MOUSE_CTL"
	$PY "$VM_TESTS/vmouse.py" ${KEYBOARD_NAME:+--keyboard "$KEYBOARD_NAME"} "$MOUSE_NAME" "$MOUSE_CTL" \
		"$MOUSE_READY" 2>/tmp/vmouse.err &
	MOUSE_PID=$!
	wait_until 30 test -s "$MOUSE_READY" || { echo "FAIL the uinput mouse was not created"; cat /tmp/vmouse.err; exit 1; }
	local kind node
	while read -r kind node; do
		case $kind in mouse) MOUSE_NODE=$node ;; keyboard) KEYBOARD_NODE=$node ;; esac
	done <"$MOUSE_READY"
	exec {MOUSE_FD}>"$MOUSE_CTL"
	MOUSE_SENT=0
}
mouse() {
	local c
	for c in "$@"; do
		printf '%s\n' "$c" >&"$MOUSE_FD"
		MOUSE_SENT=$((MOUSE_SENT + 1))
	done
	wait_until 30 _mouse_done || { echo "FAIL the mouse did not finish: $*"; exit 1; }
}
_mouse_done() {
	local lines
	mapfile -t lines <"$MOUSE_READY.ack"
	[ ${#lines[@]} -gt 0 ] || return 1
	case ${lines[-1]} in
	"ok $MOUSE_SENT") MOUSE_REPLY= ;;
	"ok $MOUSE_SENT "*) MOUSE_REPLY=${lines[-1]#"ok $MOUSE_SENT "} ;;
	*) return 1 ;;
	esac
}

# --- the input helper, which opens the devices for the agent: helper_start HELPER [USER]
# listens on /run/murmurvane/input.sock as the package's socket unit does, through
# systemd-socket-activate, which starts HELPER (murmurvane-input-helper) at the first
# connection with the socket handed over (LISTEN_FDS). There is no seat here, so it serves
# USER's agent (root by default), refusing everyone else's; it stays when its agent goes.
# HELPER_PID is its process, /tmp/helper.err its log.
helper_start() {
	mkdir -p /run/murmurvane
	systemd-socket-activate -l /run/murmurvane/input.sock "$1" --allow-user "${2:-root}" --idle-exit 0 --verbose \
		2>/tmp/helper.err &
	HELPER_PID=$!
	wait_until 30 test -S /run/murmurvane/input.sock || { echo "FAIL the input helper's socket is missing"; cat /tmp/helper.err; exit 1; }
	chmod 666 /run/murmurvane/input.sock  # the socket unit's mode: anyone connects, the helper decides
}

# --- X
x_up() { xdpyinfo >/dev/null 2>&1; }
x_device_id() { xinput list --id-only "$1" 2>/dev/null; }
x_viewable() { xwininfo -name "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
# x_rect NAME: "x y width height" of the window called NAME, in root coordinates
x_rect() {
	xwininfo -name "$1" 2>/dev/null | awk '
		/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
		/^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF }
		END { if (w) print x, y, w, h }'
}

# xorg_start MATCH: Xorg on $DISPLAY with the dummy video driver at 1024x768, adding the input
# devices through udev (libinput), with flat acceleration for the pointers that the InputClass
# match MATCH names (such as 'MatchIsPointer "on"'), so that relative motion lands exactly.
# Returns once the server answers.
xorg_start() {
	cat >/tmp/xorg.conf <<EOF
Section "ServerFlags"
	Option "AutoAddDevices" "true"
	Option "DontVTSwitch" "true"
EndSection
Section "InputClass"
	Identifier "exact motion"
	$1
	Option "AccelProfile" "flat"
	Option "AccelSpeed" "0"
EndSection
Section "Device"
	Identifier "dummy"
	Driver "dummy"
	VideoRam 65536
EndSection
Section "Monitor"
	Identifier "monitor"
	HorizSync 5.0-1000.0
	VertRefresh 5.0-200.0
	Modeline "1024x768" 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync
EndSection
Section "Screen"
	Identifier "screen"
	Device "dummy"
	Monitor "monitor"
	DefaultDepth 24
	SubSection "Display"
		Depth 24
		Modes "1024x768"
	EndSubSection
EndSection
EOF
	Xorg "$DISPLAY" -config /tmp/xorg.conf -noreset -nolisten tcp -novtswitch -logfile /tmp/Xorg.log \
		>/tmp/Xorg.out 2>&1 &
	must "Xorg starts" wait_until 120 x_up
}

# --- sway, which refuses to run as root: the test user (uid 1000, the video group) runs it and
# its clients. sway_sockets exports WAYLAND_DISPLAY and SWAYSOCK once both sockets are there.
as_tester() {
	setpriv --reuid=1000 --regid=44 --clear-groups \
		env HOME=/home/tester USER=tester LOGNAME=tester XDG_RUNTIME_DIR=/run/user/1000 "$@"
}
sw() { as_tester swaymsg "$@"; }
sway_sockets() {
	local f
	for f in /run/user/1000/wayland-[0-9] /run/user/1000/sway-ipc.*.sock; do
		[ -S "$f" ] || return 1
		case $f in */wayland-*) export WAYLAND_DISPLAY=${f##*/} ;; *) export SWAYSOCK=$f ;; esac
	done
}
sway_answers() { sw -t get_version >/dev/null 2>&1; }
# sway_has_input NAME TYPE: sway lists an input called NAME, of TYPE (pointer, keyboard), and
# no other of that name.
sway_has_input() {
	[ "$(sw -t get_inputs 2>/dev/null | jq -r --arg n "$1" '.[] | select(.name == $n) | .type')" = "$2" ]
}
focused_is() { [ "$(sw -t get_tree 2>/dev/null | jq -r '.. | objects | select(.focused? == true) | .app_id')" = "$1" ]; }

# sway_start [CONFIG_LINE...]: the test user's sway, headless on one 1024x768 output with those
# lines in its configuration, its input the kernel's devices through libinput; returns once both
# of its sockets answer.
sway_start() {
	grep -q '^tester:' /etc/passwd || echo 'tester:x:1000:44:tester:/home/tester:/bin/bash' >>/etc/passwd
	mkdir -p /home/tester /run/user/1000
	chown 1000:44 /home/tester /run/user/1000
	chmod 700 /run/user/1000
	printf '%s\n' "output HEADLESS-1 resolution 1024x768 position 0 0" "$@" >/tmp/sway.conf
	as_tester WLR_BACKENDS=headless,libinput WLR_RENDERER=pixman sway -d -c /tmp/sway.conf >/tmp/sway.log 2>&1 &
	must "sway starts" wait_until 90 sway_sockets
	must "sway answers on its IPC socket" wait_until 60 sway_answers
}
# sway_x_display: DISPLAY, exported, is the X display (XWayland) that sway gives its clients.
sway_x_display() {
	rm -f /tmp/sway-display
	sw exec 'echo "$DISPLAY" >/tmp/sway-display.tmp && mv /tmp/sway-display.tmp /tmp/sway-display' >/dev/null
	must "sway gives its clients an X display" wait_until 30 test -s /tmp/sway-display
	read -r DISPLAY </tmp/sway-display
	export DISPLAY
}

# foot_start: foot, a native Wayland window, with the focus; its shell, on a terminal in raw
# mode, writes every byte it reads to /tmp/typed, which typed prints.
foot_start() {
	: >/tmp/typed
	chown 1000:44 /tmp/typed
	as_tester foot -- sh -c 'stty raw -echo; exec cat >>/tmp/typed' 2>/tmp/foot.err &
	must "foot has the focus" wait_until 60 focused_is foot
	nap 1  # the shell has set the terminal raw
}
typed() { cat /tmp/typed 2>/dev/null; }
typed_is() { [ "$(typed)" = "$1" ]; }
