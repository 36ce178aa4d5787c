#!/usr/bin/env bash
# The X11 agent beside hostile clipboard owners on a private Xvfb: the pointer's freeze of a
# middle click (press → the application sees the press) and the click delay (release → the
# application sees the press) with each owner running, and the agent's resident memory after
# copies of 200 MB and 1 GB and after copies that fill the history. Arguments go to
# clip_owner_bench (--clicks N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null
exec "${MURMURVANE_BUILD_DIR:-build}"/bench/linux/clip_owner_bench "$@"
