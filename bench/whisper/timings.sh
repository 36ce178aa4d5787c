#!/usr/bin/env bash
# The Whisper engine's stage timings (the fastest of three runs) for each model folder given,
# on the reference check's clips and the 26 s of them all joined, over the cut and the full window,
# on the CPUs of each taskset list in $CPUS (default "0,1 0-3", one BLAS thread a CPU); $CLIPS
# picks some of the clips.
#
#   bench/whisper/timings.sh TOOL MODEL_FOLDER...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:?usage: timings.sh TOOL MODEL_FOLDER...}
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/../../tests/whisper/engine/make_audio.sh" "$work"
sox "$work/long.wav" "$work/medium.wav" "$work/german.wav" "$work/short.wav" "$work/joined.wav"
for model in "$@"; do
  for cpus in ${CPUS:-0,1 0-3}; do
    threads=$(taskset -c "$cpus" nproc)
    for clip in ${CLIPS:-short medium long joined}; do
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
