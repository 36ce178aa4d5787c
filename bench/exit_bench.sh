#!/usr/bin/env bash
# How fast the X11 agent goes away, on a private Xvfb with trayer as its tray, without an audio
# server and with a private PulseAudio daemon: SIGTERM, "Quit" in the tray menu and a second
# agent refused, each with the speech model loading and loaded, with what the agent left
# behind checked after every exit. Arguments go to exit_bench (--runs N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
exec "${MURMURVANE_BUILD_DIR:-build}"/bench/linux/exit_bench "$@"
