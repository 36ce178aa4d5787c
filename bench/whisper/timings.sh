#!/usr/bin/env bash
# The Whisper engine's stage timings (the fastest of three runs) for each model folder given,
# on the reference check's clips and a 30 s one made of them, over the cut and the full window,
# on the CPUs of each taskset list in $CPUS (default "0,1 0-3", one BLAS thread a CPU).
#
#   bench/whisper/timings.sh TOOL MODEL_FOLDER...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:?usage: timings.sh TOOL MODEL_FOLDER...}
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/../../tests/whisper/engine/make_audio.sh" "$work"
sox "$work/long.wav" "$work/medium.wav" "$work/long.wav" "$work/short.wav" "$work/thirty.wav" trim 0 29.5
for model in "$@"; do
  for cpus in ${CPUS:-0,1 0-3}; do
    threads=$(taskset -c "$cpus" nproc)
    for clip in short medium long thirty; do
      for window in cut full; do
        extra=()
        [ "$window" = full ] && extra=(--full-window)
        line=$(taskset -c "$cpus" "$tool" "$model" "$work/$clip.wav" --threads "$threads" --repeat 3 "${extra[@]}" |
          sed -n 2p)
        echo "$(basename "$(dirname "$(dirname "$model")")") $threads threads $clip $window: $line"
      done
    done
  done
done
