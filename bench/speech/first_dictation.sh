#!/usr/bin/env bash
# The first dictation of a new decoder against a warm one: release -> text and word error rate.
#
# The recordings: "alpha bravo charlie delta echo" and the first eight phrases of phrases.txt,
# spoken by each flite voice (awb, rms, slt) as it comes and three times as loud (clipped, as a
# loud microphone's converter clips), 0.3 s of silence around each. Each is dictated on a new
# recognizer, whose model loads while the audio waits for it, then again on the same one. The
# voices run side by side, one process each; a run takes about a minute.
#
#   bench/speech/first_dictation.sh [--fast] [--model=NAME --model-folder=DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MURMURVANE_BUILD_DIR:-build}
driver="$build/bench/speech/first_dictation"
[ -x "$driver" ] || { echo "build first: $driver is missing (scripts/build.sh)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t phrases < <( (echo "alpha bravo charlie delta echo"; grep -v '^$' bench/speech/phrases.txt | head -8) )

for voice in awb rms slt; do
  (
    n=0
    for phrase in "${phrases[@]}"; do
      flite -voice "$voice" -t "$phrase" -o "$work/$voice-$n.raw.wav"
      for gain in 1 3; do
        out="$work/$voice-$n-$gain.wav"
        sox -V1 "$work/$voice-$n.raw.wav" -r 16000 -c 1 -b 16 "$out" vol "$gain" pad 0.3 0.3
        printf '%s\t%s\t%s\n' "$out" "$voice, gain $gain" "$phrase"
      done
      n=$((n + 1))
    done >"$work/$voice.tsv"
    "$driver" "$@" "$work/$voice.tsv" >"$work/$voice.runs"
  ) &
done
wait
cat "$work"/*.runs | "$driver" --table
