#!/usr/bin/env bash
# Builds and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
for b in "${MURMURVANE_BUILD_DIR:-build}"/bench/*_bench; do "$b" "$@"; done
# The recognizer's accuracy and latency (built when the Linux speech backend is).
if [ -x "${MURMURVANE_BUILD_DIR:-build}"/bench/speech/speech_accuracy ]; then bench/speech/run.sh; fi
