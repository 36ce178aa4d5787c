#!/usr/bin/env bash
# How long the user's input waits for a busy or stopped X11 agent, on private Xvfb desktops
# (bare and openbox): with the agent's main thread held for 3 s (the developer build's SIGUSR2),
# the delay from the end of a middle click, drag or hold to the application having it, which is
# how long the pointer stayed frozen past the input; with the agent stopped (SIGSTOP) for 0.6 s,
# idle or in a hold, the delay from the middle click (or the release) to the application having
# it, which includes the supervisor's probe, the agent's end and the server's replay; and how
# soon SIGTERM ends agent and supervisor. ROUNDS (default 3) runs of each; the figures are each
# run's, then the median and the largest per case.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
build=${MURMURVANE_BUILD_DIR:-build}
scripts/build.sh >/dev/null
lines=$(mktemp)
trap 'rm -f "$lines"' EXIT
for ((i = 0; i < rounds; i++)); do
  "$build"/tests/murmurvane_stall_tests --gtest_brief=1 | grep '^\[ stall \]' | tee -a "$lines"
done
echo
echo "case | runs | median s | largest s"
sed -E 's/^\[ stall \] (.*): .* ([0-9.]+) s after .*/\1|\2/' "$lines" | sort -t'|' -k1,1 -k2,2n |
  awk -F'|' '{v[$1] = v[$1] " " $2; n[$1]++} END {
    for (k in v) { split(substr(v[k], 2), a, " "); printf "%s | %d | %.3f | %.3f\n", k, n[k], a[int((n[k] + 1) / 2)], a[n[k]] }
  }' | sort
