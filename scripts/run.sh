#!/usr/bin/env bash
# Sets up, builds and runs the program. Until the desktop agent exists this runs the program on
# the simulated platform, on a scenario (default: the example short middle click).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
exec "${MURMURVANE_BUILD_DIR:-build}"/src/murmurvane-sim "${1:-examples/hold-and-release.scenario}"
