#!/usr/bin/env bash
# Sets up, builds and runs the program: the desktop agent in an X session, or the program on the
# simulated platform on a scenario (given as the argument, or the example short middle click when
# there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
build=${MURMURVANE_BUILD_DIR:-build}
if [ $# -eq 0 ] && [ -n "${DISPLAY:-}" ] && [ -x "$build/src/murmurvane" ]; then
  exec "$build/src/murmurvane"
fi
exec "$build/src/murmurvane-sim" "${1:-examples/hold-and-release.scenario}"
