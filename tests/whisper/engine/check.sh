#!/usr/bin/env bash
# The Whisper engine against transformers' outputs (the fixtures make_reference.py made): makes
# the clips, downloads each fixture's model and runs check.py on it.
#
#   tests/whisper/engine/check.sh TOOL WORK_DIR
#
# MURMURVANE_WHISPER_THREADS: the BLAS threads (default 2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:?usage: check.sh TOOL WORK_DIR}
work=${2:?usage: check.sh TOOL WORK_DIR}
mkdir -p "$work"
"$here/make_audio.sh" "$work/audio"
status=0
for fixture in "$here"/fixtures/*.json; do
  repo=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["model"])' "$fixture")
  folder=$("$here/download_model.sh" "$repo" "$work/venv" | tail -n 1)
  python3 "$here/check.py" "$tool" "$folder" "$fixture" "$work/audio" --tolerance 5e-4 --threads "${MURMURVANE_WHISPER_THREADS:-2}" || status=1
done
exit "$status"
