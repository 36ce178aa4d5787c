#!/usr/bin/env bash
# boot.sh VM_RUN [ARGS...]: runs the VM harness with ARGS, and once more when the VM never got
# as far as the command. Under software emulation a guest kernel now and then stalls while it
# boots (an RCU stall on a virtual CPU, seen in the harness's console log): the run then prints
# nothing until the harness's timeout ends it, and no case ran at all. The commands of the VM
# tests all print a line within seconds of starting, so a run that has printed nothing after
# BOOT_PATIENCE seconds (150 by default) is stopped and made again, once. So is a run in which
# the harness itself failed (status 125: the emulator crashed, seen once) before the command
# printed anything. Standard output is passed on as it comes; the exit status is the harness's
# (the command's, inside).
set -u
[ $# -ge 1 ] || { echo "usage: $0 VM_RUN [ARGS...]" >&2; exit 2; }
patience=${BOOT_PATIENCE:-150}
out=$(mktemp "${TMPDIR:-/tmp}/vm-boot.XXXXXX")
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
	: >"$out"
	"$@" > >(tee -a "$out") &
	pid=$!
	start=$SECONDS stalled=0
	while kill -0 "$pid" 2>/dev/null; do
		if [ ! -s "$out" ] && [ $((SECONDS - start)) -ge "$patience" ]; then
			stalled=1
			kill -TERM "$pid" 2>/dev/null
			break
		fi
		sleep 1
	done
	wait "$pid"
	status=$?
	sleep 0.2  # tee's last lines
	if [ "$attempt" = 2 ]; then
		break
	elif [ $stalled = 1 ]; then
		echo "vm: the VM printed nothing in ${patience} s (a stalled boot); starting it again" >&2
	elif [ "$status" = 125 ] && [ ! -s "$out" ]; then
		echo "vm: the harness failed before the command ran (status 125); starting it again" >&2
	else
		exit "$status"
	fi
done
exit "$status"
