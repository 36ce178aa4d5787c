#!/usr/bin/env bash
# Sets up, builds and runs the program: the desktop agent in an X session, or the program on the
# simulated platform on a scenario (given as the argument, or the example short middle click when
# there is no display). It installs what running and building need, and makes the user build (no
# tests or benchmarks) in build-user/ (or $MURMURVANE_USER_BUILD_DIR), apart from the developer
# build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run build
build=${MURMURVANE_USER_BUILD_DIR:-build-user}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMURVANE_DEVELOPER=OFF >/dev/null
cmake --build "$build" >/dev/null
if [ $# -eq 0 ] && [ -n "${DISPLAY:-}" ] && [ -x "$build/src/murmurvane" ]; then
  exec "$build/src/murmurvane"
fi
exec "$build/src/murmurvane-sim" "${1:-examples/hold-and-release.scenario}"
