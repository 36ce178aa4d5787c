#!/usr/bin/env bash
# Configures and builds everything into build/ (or $MURMURVANE_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MURMURVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMURVANE_WERROR=ON "$@" >/dev/null
cmake --build "$build"
