#!/usr/bin/env bash
# End-to-end figures of the X11 agent on a private Xvfb: start-to-ready time, middle release →
# replayed click latency, typing throughput, and its idle cost (CPU time, wakeups, memory) over
# 60 s. Arguments go to x11_bench (--starts, --clicks, --chars, --idle SECONDS; --idle 0 skips
# the idle stretch).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
exec "${MURMURVANE_BUILD_DIR:-build}"/bench/linux/x11_bench "$@"
