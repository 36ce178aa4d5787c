# Sourced by each VM test on the host, before it boots its VM (the caller's $here is this folder).
#
# find_harness WHAT: sets run to the VM harness (vm/run): $MURMURVANE_VM_RUN, or ../shared/vm/run
# beside the repository. Without one the test passes, saying that WHAT are skipped; a
# MURMURVANE_VM_RUN that names no program fails it.
find_harness() {
	run=${MURMURVANE_VM_RUN:-$here/../../../shared/vm/run}
	[ -x "$run" ] && return 0
	[ -z "${MURMURVANE_VM_RUN:-}" ] || { echo "vm: MURMURVANE_VM_RUN=$run is not an executable" >&2; exit 1; }
	echo "vm: no VM harness (set MURMURVANE_VM_RUN to its vm/run); $1 are skipped"
	exit 0
}
