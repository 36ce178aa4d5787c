#!/usr/bin/env bash
# Accuracy and latency of dictation's recognizer against pocketsphinx's own batch decoder.
#
# Speaks every phrase of phrases.txt with flite, cycling through the voices awb, rms and slt,
# decodes each WAV with `pocketsphinx_continuous -infile` (the reference: the same model, whole
# file at once), then feeds it through our request in 1024-frame buffers with the driver
# (bench/speech/speech_accuracy), at real-time pace and as fast as possible, and prints a table.
#
#   bench/speech/run.sh [--pace=realtime|fast|both]
#
# Exits non-zero when our word error rate is more than one point above the reference's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MURMURVANE_BUILD_DIR:-build}
driver="$build/bench/speech/speech_accuracy"
[ -x "$driver" ] || { echo "build first: $driver is missing (scripts/build.sh)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
voices=(awb rms slt)
n=0
while IFS= read -r phrase; do
  [ -n "$phrase" ] || continue
  voice=${voices[$((n % 3))]}
  n=$((n + 1))
  wav="$work/$n.wav"
  flite -voice "$voice" -t "$phrase" -o "$wav"
  # The batch decoder splits the file at pauses into utterances, one line each.
  batch=$(pocketsphinx_continuous -infile "$wav" -logfn /dev/null 2>/dev/null | tr '\n' ' ' | sed 's/ *$//')
  printf '%s\t%s\t%s\t%s\n' "$wav" "$voice" "$phrase" "$batch" >>"$work/phrases.tsv"
done <bench/speech/phrases.txt

"$driver" "$@" "$work/phrases.tsv"
