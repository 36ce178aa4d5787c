#!/usr/bin/env bash
# Accuracy and latency of dictation's recognizer on ordinary dictation, clean and noisy.
#
# Speaks every phrase of bench/speech/phrases.tsv with each of flite's voices awb, rms and slt,
# or with the voices asked for (flite's or espeak-ng's), with half a second of silence before it
# and 0.3 s after, as a hold has; makes the listening conditions from that with sox, and feeds
# each recording through our request, which asks for punctuation as the agent does
# (bench/speech/speech_accuracy; one process per condition and voice, in parallel). Prints Markdown tables: word error rate, exact matches, release → text
# latency and mark decisions per condition and voice, and for clean input pocketsphinx's own
# batch decoder (pocketsphinx_continuous -infile) on the same recordings.
#
# Conditions (the noise is the same on every run; SNR from the RMS of speech and noise):
#   clean     as flite speaks it
#   pink20    pink noise at 20 dB SNR          pink10     at 10 dB
#   babble20  other talkers at 20 dB SNR       babble10   at 10 dB
#             (bench/speech/phrases.txt spoken by flite's kal and kal16, four streams, some
#             pitch-shifted, offset and summed, looped to each phrase's length)
#   quiet     12 dB quieter
#   loud      6 dB louder, clipped
#
#   bench/speech/run.sh [options]
#     --conditions=clean,pink10,...  only these conditions (default: all seven)
#     --voices=awb,rms,slt           only these voices (default: flite's awb, rms and slt); a
#                                    name flite does not know is an espeak-ng voice ("en-us",
#                                    "en-us+m3", "en+f2"), voices no test speaks with
#     --pace=realtime|fast           feed the audio at a microphone's pace (default) or as fast
#                                    as it goes; fast is for comparing settings: its latency
#                                    includes the whole decoding, not what a user waits for
#     --decoder -NAME=VALUE          a decoder setting over the library's default (repeatable),
#                                    e.g. -lw=8 (PocketsphinxOptions::decoderSettings)
#     --phrases=FILE                 another phrase set (default bench/speech/phrases.tsv); a
#                                    line without a tab is said and typed alike (other
#                                    languages' sets: bench/speech/de.tsv, ...)
#     --rotate                       each phrase once per condition, by the voices in turn
#                                    (phrase n by voice n mod the voices), not by every voice
#     --model=NAME --model-folder=DIR --locale=ID
#                                    another recognizer than pocketsphinx in en-US
#                                    (bench/speech/engines.h; compare.sh finds the folders)
#     --jobs=N                       decoders at once (default and at most 8)
#     --no-batch                     leave out the batch decoder
#     --keep=DIR                     keep the recordings and per-phrase results in DIR
#                                    (results/*.tsv: condition, voice, expected, ours, ms, batch);
#                                    a later run with the same DIR and phrases reuses the
#                                    recordings and decodes only
#
# A full run (7 conditions × 3 voices × 71 phrases, real time) took 33 minutes with --jobs=4,
# most of it in the 10 dB conditions, where decoding is slower than speech; one condition and
# one voice at fast pace, recordings kept, one to three minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MURMURVANE_BUILD_DIR:-build}
driver="$build/bench/speech/speech_accuracy"
[ -x "$driver" ] || { echo "build first: $driver is missing (scripts/build.sh)" >&2; exit 2; }

all_conditions=(clean pink20 pink10 babble20 babble10 quiet loud)
conditions=("${all_conditions[@]}")
voices=(awb rms slt)
pace=realtime
phrases=bench/speech/phrases.tsv
jobs=8
batch=yes
keep=
rotate=no
engine=()
decoder=()
while [ $# -gt 0 ]; do
  case $1 in
    --conditions=*) IFS=, read -r -a conditions <<<"${1#*=}" ;;
    --voices=*) IFS=, read -r -a voices <<<"${1#*=}" ;;
    --pace=*) pace=${1#*=} ;;
    --decoder) [ $# -ge 2 ] || { echo "--decoder needs -NAME=VALUE" >&2; exit 2; }; decoder+=("$2"); shift ;;
    --phrases=*) phrases=${1#*=} ;;
    --jobs=*) jobs=${1#*=} ;;
    --no-batch) batch=no ;;
    --rotate) rotate=yes ;;
    --model=* | --model-folder=* | --locale=*) engine+=("$1") ;;
    --keep=*) keep=${1#*=} ;;
    *) echo "unknown option $1 (see the header of $0)" >&2; exit 2 ;;
  esac
  shift
done
for c in "${conditions[@]}"; do
  [[ " ${all_conditions[*]} " == *" $c "* ]] || { echo "unknown condition $c (one of: ${all_conditions[*]})" >&2; exit 2; }
done
flite_voices=" $(flite -lv | sed 's/^[^:]*://') "
for v in "${voices[@]}"; do
  [[ $v =~ ^[a-z0-9+_-]+$ ]] || { echo "a voice's name is letters, digits, + and - ($v)" >&2; exit 2; }
  [[ $flite_voices == *" $v "* ]] || espeak-ng -q -v "$v" "" 2>/dev/null ||
    { echo "unknown voice $v (flite's:$flite_voices; or one of espeak-ng --voices)" >&2; exit 2; }
done
[[ $pace == realtime || $pace == fast ]] || { echo "--pace is realtime or fast" >&2; exit 2; }
[[ $jobs =~ ^[1-8]$ ]] || { echo "--jobs is 1 to 8" >&2; exit 2; }
[ -r "$phrases" ] || { echo "cannot read the phrases: $phrases" >&2; exit 2; }

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/speech" "$work/results"
started=$SECONDS

# sox quietly: clipping is intended in "loud" and rare in the noisiest mixes.
sx() { sox -V1 "$@"; }
rms() { sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
seconds() { soxi -D "$1"; }

# The noises, long enough for any phrase from any offset; -R makes sox's generator repeatable.
make_noises() {
  [ -f "$work/babble.wav" ] && [ -f "$work/pink.wav" ] && return
  sox -R -V1 -n -r 16000 -c 1 -b 16 "$work/pink.wav" synth 90 pinknoise
  local streams=() k=0 line pitch
  for k in 0 1 2 3; do
    local parts=() n=0
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      if [ $((n % 4)) -eq "$k" ]; then
        local voice=kal16
        [ $((k % 2)) -eq 1 ] && voice=kal
        flite -voice "$voice" -t "$line" -o "$work/b$k-$n.raw.wav"
        sx "$work/b$k-$n.raw.wav" -r 16000 -c 1 -b 16 "$work/b$k-$n.wav"
        parts+=("$work/b$k-$n.wav")
      fi
      n=$((n + 1))
    done <bench/speech/phrases.txt
    pitch=$(( (k - 1) * 250 ))
    # Each talker starts at another moment and pauses differently.
    sx "${parts[@]}" "$work/babble$k.wav" pitch "$pitch" pad "0.$((k * 3))" 0 repeat 3
    streams+=(-v 1 "$work/babble$k.wav")
  done
  sx -m "${streams[@]}" "$work/babble.wav" trim 0 90
}

# Whether voice $2 speaks phrase $1 (with --rotate, only one voice does).
speaks() {
  [ "$rotate" = yes ] || return 0
  local k=0 v
  for v in $voice_list; do
    [ "$v" = "$2" ] && break
    k=$((k + 1))
  done
  [ $((($1 - 1) % voice_count)) -eq "$k" ]
}

# Speaks phrase $1 (1-based line among the phrases) with voice $2 into speech/$2-$1.wav, and
# records its RMS (without the silence around it).
speak() {
  local n=$1 voice=$2 spoken=$3 raw="$work/speech/$2-$1.raw.wav"
  [ -f "$work/speech/$voice-$n.wav" ] && return
  if [[ $flite_voices == *" $voice "* ]]; then
    flite -voice "$voice" -t "$spoken" -o "$raw"
  else
    espeak-ng -v "$voice" -w "$raw" "$spoken"
  fi
  rms "$raw" >"$work/speech/$voice-$n.rms"
  sx "$raw" -r 16000 -c 1 -b 16 "$work/speech/$voice-$n.wav" pad 0.5 0.3
}

# The recording of phrase $1 by voice $2 in condition $3, path on standard output.
condition() {
  local n=$1 voice=$2 cond=$3 clean="$work/speech/$2-$1.wav" out="$work/$3/$2-$1.wav"
  if [ "$cond" != clean ] && [ -f "$out" ]; then echo "$out"; return; fi
  case $cond in
    clean) echo "$clean"; return ;;
    quiet) sx "$clean" "$out" gain -12 ;;
    loud) sx "$clean" "$out" gain 6 ;;
    pink* | babble*)
      local source=$work/pink.wav snr=${cond#pink}
      [[ $cond == babble* ]] && source=$work/babble.wav snr=${cond#babble}
      local length offset gain segment="$work/$cond/$voice-$n.noise.wav"
      length=$(seconds "$clean")
      # A different stretch of the noise for every phrase and voice, the same on every run.
      offset=$(awk -v n="$n" -v v="$voice" -v len="$length" 'BEGIN {
        h = n * 7.31 + (v == "rms") * 2.9 + (v == "slt") * 5.3 + (v ~ /[-+]/) * length(v) * 1.7; room = 80 - len; print h - int(h / room) * room }')
      sx "$source" "$segment" trim "$offset" "$length"
      gain=$(awk -v s="$(cat "$work/speech/$voice-$n.rms")" -v r="$(rms "$segment")" -v snr="$snr" \
        'BEGIN { printf "%.6f", s / r / exp(snr / 20 * log(10)) }')
      sx -m -v 1 "$clean" -v "$gain" "$segment" "$out"
      ;;
  esac
  echo "$out"
}

# The driver's list for condition $1 and voice $2: its recordings, made now.
make_list() {
  local cond=$1 voice=$2 n=0 spoken expected wav words list="$work/$1-$2.list"
  mkdir -p "$work/$cond"
  : >"$list"
  while IFS=$'\t' read -r spoken expected; do
    n=$((n + 1))
    speaks "$n" "$voice" || continue
    [ -n "$expected" ] || expected=$spoken
    wav=$(condition "$n" "$voice" "$cond")
    words=
    if [ "$cond" = clean ] && [ -f "$work/speech/$voice-$n.batch" ]; then words=$(cat "$work/speech/$voice-$n.batch"); fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$cond" "$voice" "$wav" "$spoken" "$expected" "$words" >>"$list"
  done <"$work/phrases"
}

# Runs the driver on one list; the decoder settings come one a line in $decoder_lines.
run_list() {
  local args=() setting
  while IFS= read -r setting; do [ -n "$setting" ] && args+=(--decoder "$setting"); done <<<"$decoder_lines"
  while IFS= read -r setting; do [ -n "$setting" ] && args+=("$setting"); done <<<"$engine_lines"
  "$driver" --pace="$pace" "${args[@]}" "$1" >"$work/results/$(basename "$1" .list).tsv"
}
decoder_lines=$(printf '%s\n' "${decoder[@]}")
engine_lines=$(printf '%s\n' "${engine[@]}")
voice_list="${voices[*]}"
voice_count=${#voices[@]}
export -f speaks speak condition make_list run_list sx rms seconds
export work driver pace decoder_lines engine_lines flite_voices rotate voice_list voice_count

grep -v '^#' "$phrases" | grep -v '^$' >"$work/phrases" || true
count=$(wc -l <"$work/phrases")
[ "$count" -gt 0 ] || { echo "no phrases in $phrases" >&2; exit 2; }
make_noises
# Each phrase once per voice, in parallel.
for voice in "${voices[@]}"; do
  n=0
  while IFS=$'\t' read -r spoken _; do
    n=$((n + 1))
    if speaks "$n" "$voice"; then printf '%s\0' "$n $voice $spoken"; fi
  done <"$work/phrases"
done | xargs -0 -r -P "$jobs" -n 1 bash -euo pipefail -c 'read -r n v s <<<"$1"; speak "$n" "$v" "$s"' _

# The batch decoder's words for the clean recordings.
if [ ${#engine[@]} -gt 0 ]; then batch=no; fi
if [ "$batch" = yes ] && [[ " ${conditions[*]} " == *" clean "* ]]; then
  for voice in "${voices[@]}"; do
    for n in $(seq 1 "$count"); do
      if speaks "$n" "$voice"; then printf '%s\0' "$work/speech/$voice-$n.wav"; fi
    done
  done | xargs -0 -r -P "$jobs" -n 1 bash -c '[ -f "${1%.wav}.batch" ] ||
    pocketsphinx_continuous -infile "$1" -logfn /dev/null 2>/dev/null | tr "\n" " " | sed "s/ *$//" >"${1%.wav}.batch"' _
fi

# One list per condition and voice, then one decoder on each, in parallel.
results=()
for cond in "${conditions[@]}"; do
  for voice in "${voices[@]}"; do results+=("$cond $voice"); done
done
printf '%s\0' "${results[@]}" | xargs -0 -P "$jobs" -n 1 bash -euo pipefail -c 'make_list $1' _
printf '%s\0' "${results[@]}" | xargs -0 -P "$jobs" -n 1 bash -euo pipefail -c 'set -- $1; run_list "$work/$1-$2.list"' _
results=("${results[@]/ /-}")
results=("${results[@]/#/$work/results/}")
results=("${results[@]/%/.tsv}")
per=" × ${#voices[@]} voices × $count phrases"
[ "$rotate" = yes ] && per=", $count phrases by ${#voices[@]} voices in turn"
echo "${#conditions[@]} conditions$per, pace $pace${decoder[*]:+, decoder ${decoder[*]}}${engine[*]:+, ${engine[*]}}"
echo
"$driver" --report "${results[@]}"
echo
echo "$((SECONDS - started)) s"
