#!/usr/bin/env bash
# Builds the Debian package murmurvane_VERSION_ARCH.deb from a user build (no tests, benchmarks
# or sanitizers) in build-package/ (or $MURMURVANE_PACKAGE_BUILD_DIR) and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run build
build=${MURMURVANE_PACKAGE_BUILD_DIR:-build-package}
# Debian's build flags, with every hardening feature: the stack protector, fortified calls,
# read-only relocations bound at start.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS=$(flags LDFLAGS) \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURMURVANE_DEVELOPER=OFF \
  -DMURMURVANE_DEBIAN_FILES=ON >/dev/null
cmake --build "$build" >/dev/null
[ -x "$build/src/murmurvane" ] || { echo "package: the agent was not built (scripts/deps.sh run build)" >&2; exit 1; }
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
ls "$PWD/$build"/murmurvane_*.deb
