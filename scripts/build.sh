#!/usr/bin/env bash
# Configures and builds the developer build (the programs, their tests and benchmarks, warnings
# as errors) into build/ (or $MURMURVANE_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MURMURVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMURVANE_DEVELOPER=ON "$@" >/dev/null
cmake --build "$build"
