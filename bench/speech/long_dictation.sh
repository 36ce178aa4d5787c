#!/usr/bin/env bash
# Release -> text, word error rate and memory for dictations of 5 s, 30 s, 60 s and 3 minutes.
#
# Each recording is phrases of phrases.txt spoken by one flite voice (awb, rms, slt), 0.5 s of
# silence between them as a speaker pauses between sentences, until it is as long as asked;
# half a second of silence before the first, as a hold starts, and 0.3 s after the last, as the
# button goes up right after the last word. Per voice: eight of 5 s, two of 30 s, one of 60 s
# and one of 180 s, each starting at another phrase. The voices run side by side, one process
# each, at the pace of speech, so a full run takes about 6 minutes.
#
#   bench/speech/long_dictation.sh [--fast] [--lengths="5 30"]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MURMURVANE_BUILD_DIR:-build}
driver="$build/bench/speech/long_dictation"
[ -x "$driver" ] || { echo "build first: $driver is missing (scripts/build.sh)" >&2; exit 2; }
pace=()
lengths="5 30 60 180"
for arg in "$@"; do
  case $arg in
    --fast) pace=(--fast) ;;
    --lengths=*) lengths=${arg#--lengths=} ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t phrases < <(grep -v '^$' bench/speech/phrases.txt)
count() { case $1 in 5) echo 8 ;; 30) echo 2 ;; *) echo 1 ;; esac; }

# One recording: phrases from $3 on, spoken by $2, until $1 seconds; prints its line.
record() {
  local seconds=$1 voice=$2 at=$3 out=$4 text="" parts=() total=0 n=0
  while awk -v t="$total" -v s="$seconds" 'BEGIN { exit !(t < s) }'; do
    local phrase=${phrases[$(((at + n) % ${#phrases[@]}))]}
    local part="$out.$n.wav"
    flite -voice "$voice" -t "$phrase" -o "$part.raw.wav"
    sox "$part.raw.wav" -r 16000 -c 1 -b 16 "$part" pad 0 0.5
    parts+=("$part")
    text="$text $phrase"
    total=$(awk -v t="$total" -v d="$(soxi -D "$part")" 'BEGIN { print t + d }')
    n=$((n + 1))
  done
  sox "${parts[@]}" "$out" pad 0.5 0 reverse trim 0.5 reverse pad 0 0.3
  rm -f "$out".*.wav
  printf '%s\t%s\t%s s\t%s\n' "$out" "$voice" "$seconds" "${text# }"
}

for voice in awb rms slt; do
  (
    k=0
    for seconds in $lengths; do
      for ((i = 0; i < $(count "$seconds"); i++)); do
        record "$seconds" "$voice" $((k * 7)) "$work/$voice-$seconds-$i.wav"
        k=$((k + 1))
      done
    done >"$work/$voice.tsv"
    "$driver" "${pace[@]}" "$work/$voice.tsv" >"$work/$voice.runs"
  ) &
done
wait
cat "$work"/*.runs | "$driver" --table
