#!/usr/bin/env bash
# Builds and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
for b in "${MURMURVANE_BUILD_DIR:-build}"/bench/*_bench; do "$b" "$@"; done
# The X11 agent's end-to-end figures, where the agent is built.
x11="${MURMURVANE_BUILD_DIR:-build}"/bench/linux/x11_bench
if [ -x "$x11" ]; then "$x11"; fi
# How fast the agent goes away: SIGTERM, "Quit" in the tray menu, a second agent refused.
exits="${MURMURVANE_BUILD_DIR:-build}"/bench/linux/exit_bench
if [ -x "$exits" ]; then "$exits"; fi
# Reading other clients' clips on a private Xvfb.
clip="${MURMURVANE_BUILD_DIR:-build}"/bench/linux/clipboard_bench
if [ -x "$clip" ]; then "$clip"; fi
# The recognizer's accuracy and latency (built when the Linux speech backend is).
if [ -x "${MURMURVANE_BUILD_DIR:-build}"/bench/speech/speech_accuracy ]; then bench/speech/run.sh; fi
if [ -x "${MURMURVANE_BUILD_DIR:-build}"/bench/speech/mark_decisions ]; then "${MURMURVANE_BUILD_DIR:-build}"/bench/speech/mark_decisions; fi
