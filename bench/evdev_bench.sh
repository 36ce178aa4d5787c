#!/usr/bin/env bash
# The latency that the kernel input path adds to the pointer's motion, in a throwaway VM with
# real uinput and evdev: a uinput mouse's frames read back from its own event node (nobody in
# between), through a bare relay process (the least a pass-through costs), then from the
# virtual pointer of the input helper (murmurvane-input-helper, started as the socket unit
# would) holding the mouse for the agent (inputBackend=kernel, on Xorg with libinput). Prints the median and 99th percentile of each, in
# microseconds of the kernel's timestamps. The VM runs several times slower than the host:
# the figures are an upper bound of the host's.
#
#   bench/evdev_bench.sh [BUILD_DIR] [FRAMES]
#
# The VM harness (vm/run) is found through $MURMURVANE_VM_RUN or beside the repository, at
# ../shared/vm/run.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
frames=${2:-2000}

if [ "${VM_HARNESS:-}" != 1 ]; then
	run=${MURMURVANE_VM_RUN:-$here/../../shared/vm/run}
	[ -x "$run" ] || { echo "evdev_bench: no VM harness (set MURMURVANE_VM_RUN to its vm/run)" >&2; exit 1; }
	exec "$run" --udev --cpus 4 --timeout 600 \
		--pkg "xserver-xorg-core xserver-xorg-video-dummy xserver-xorg-input-libinput x11-utils" \
		-- "$here/evdev_bench.sh" "$build" "$frames"
fi

VM_TESTS=$here/../tests/vm
. "$VM_TESTS/lib.sh"
dump_logs() { tail -n 20 /tmp/agent.err /tmp/helper.err /tmp/Xorg.log 2>/dev/null; }
latency=$build/bench/linux/evdev_latency
export DISPLAY=:1

"$latency" --direct --frames "$frames" || exit 1
"$latency" --relay --frames "$frames" || exit 1

xorg_start 'MatchIsPointer "on"'
helper_start "$build/src/murmurvane-input-helper"
mkdir -p /tmp/config/murmurvane
printf '[General]\nsounds=bool:false\ninputBackend=string:kernel\n' >/tmp/config/murmurvane/murmurvane.ini
XDG_CONFIG_HOME=/tmp/config "$build/src/murmurvane" --print-ready >/tmp/agent.out 2>/tmp/agent.err &
agent=$!
must "the agent prints ready" wait_until 120 grep -qx ready /tmp/agent.out
"$latency" --through "murmurvane virtual pointer" --frames "$frames"
status=$?
kill -TERM $agent
wait $agent
exit $status
