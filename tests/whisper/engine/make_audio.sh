#!/usr/bin/env bash
# Writes the reference check's clips into OUT_DIR as 16 kHz 16-bit mono WAV files: English from
# flite's slt voice (16 kHz already), German from espeak-ng resampled by sox without dither, so
# that the same packages give the same bytes (the fixtures record each clip's SHA-256).
#
#   tests/whisper/engine/make_audio.sh OUT_DIR
set -euo pipefail
out=${1:?usage: make_audio.sh OUT_DIR}
mkdir -p "$out"
flite -voice slt -t "Please send the report to the team before noon." -o "$out/short.wav"
flite -voice slt -t "The quick brown fox jumps over the lazy dog while the children play in the garden behind the old house." \
  -o "$out/medium.wav"
flite -voice slt -t "Yesterday afternoon we drove to the coast, walked along the beach for an hour, and then had dinner at a \
small restaurant near the harbor. The fish was excellent, and the view of the sunset over the water was unforgettable." \
  -o "$out/long.wav"
espeak-ng -v de -w "$out/german-22k.wav" \
  "Guten Morgen, wie geht es dir heute? Ich möchte gerne einen Tisch für zwei Personen reservieren."
sox -D "$out/german-22k.wav" -r 16000 -b 16 -c 1 "$out/german.wav"
rm "$out/german-22k.wav"
