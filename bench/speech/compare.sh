#!/usr/bin/env bash
# pocketsphinx and Whisper models side by side: accuracy, latency, speed and memory, one
# Markdown table.
#
#   bench/speech/compare.sh [options]
#     --models=A,B,...     pocketsphinx and Whisper models by their hub names (default:
#                          pocketsphinx,openai/whisper-tiny,openai/whisper-base); a Whisper
#                          model missing from the hub cache is downloaded into it first
#     --cores=2,4          the core counts each model's timings are taken with: the process
#                          held to that many cores with taskset (default 2,4)
#     --conditions=...     the English listening conditions (default clean,pink20,pink10,
#                          babble20,babble10; run.sh makes them)
#     --lengths="5 30"     the dictation lengths for release → text, in seconds (default
#                          "5 30 60 180")
#     --serial             one timed process at a time (default: as many side by side as the
#                          cores allow, each on cores of its own)
#     --keep=DIR           keep the recordings and results in DIR; a later run reuses the
#                          recordings
#
# What each row is:
#   - WER and exact match on bench/speech/phrases.tsv per condition, each phrase once, by
#     flite's awb, rms and slt in turn (phrase n by voice n mod 3), fed as fast as it goes;
#     WER on words (lower case, marks not counted, numbers as the expected text writes them),
#     exact match on the typed text, as speech_accuracy scores them for every recognizer. Most
#     of these phrases dictate marks ("comma"): a recognizer that types the word is charged for
#     it. The same for bench/speech/plain.tsv (no marks), clean and at 20 dB pink and babble.
#   - German, French and Spanish: bench/speech/{de,fr,es}.tsv spoken by espeak-ng's de, fr and
#     es voices, clean, the model held to the language; "–" where the recognizer has no model
#     for it (pocketsphinx has only en-US here).
#   - release → text: recordings of phrases.txt as long_dictation.sh makes them (four of 5 s,
#     one of each longer length, the voices in turn) at the pace of speech; median and p95.
#   - real-time factor: decoding time over audio time for the clean phrases fed as fast as
#     they go; load: the model's load (pocketsphinx: probe and decoder) before the first
#     phrase; peak RSS and PSS of the process over the clean phrases and the long dictations.
# Accuracy does not depend on the cores and is measured once per model, with up to 8 cores;
# the timings once per core count. Timed processes run side by side on cores of their own
# unless --serial: they share the memory bus, so their times are a little pessimistic.
#
# A full run of the three default models with --cores=2,4 took 14 minutes on a 15-core machine
# (18 with whisper-base's download), about half of it the long dictations, which take their
# length in real time; with fewer cores the timed processes run in more rounds.
#
# The hub cache is HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub; downloads come
# from HF_ENDPOINT (default https://huggingface.co), with HF_TOKEN when set, within
# HF_HUB_ETAG_TIMEOUT and HF_HUB_DOWNLOAD_TIMEOUT seconds, and not at all with HF_HUB_OFFLINE=1.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MURMURVANE_BUILD_DIR:-build}
accuracy="$build/bench/speech/speech_accuracy"
long="$build/bench/speech/long_dictation"
for driver in "$accuracy" "$long"; do
  [ -x "$driver" ] || { echo "build first: $driver is missing (scripts/build.sh)" >&2; exit 2; }
done

IFS=, read -r -a models <<<"pocketsphinx,openai/whisper-tiny,openai/whisper-base"
IFS=, read -r -a cores <<<"2,4"
conditions=clean,pink20,pink10,babble20,babble10
lengths="5 30 60 180"
serial=no
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --models=*) IFS=, read -r -a models <<<"${1#*=}" ;;
    --cores=*) IFS=, read -r -a cores <<<"${1#*=}" ;;
    --conditions=*) conditions=${1#*=} ;;
    --lengths=*) lengths=${1#*=} ;;
    --serial) serial=yes ;;
    --keep=*) keep=${1#*=} ;;
    *) echo "unknown option $1 (see the header of $0)" >&2; exit 2 ;;
  esac
  shift
done
cpus=()
while IFS= read -r range; do
  if [[ $range == *-* ]]; then cpus+=($(seq "${range%-*}" "${range#*-}")); else cpus+=("$range"); fi
done < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n')
for n in "${cores[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] && [ "$n" -le ${#cpus[@]} ] ||
    { echo "--cores: $n is not a core count between 1 and ${#cpus[@]}" >&2; exit 2; }
done
most=${#cpus[@]}
[ "$most" -gt 8 ] && most=8

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
started=$SECONDS
slug() { echo "${1//\//-}"; }

# ---------------------------------------------------------------------------------------------
# The models' folders

hub=${HF_HUB_CACHE:-${HF_HOME:+$HF_HOME/hub}}
hub=${hub:-$HOME/.cache/huggingface/hub}
endpoint=${HF_ENDPOINT:-https://huggingface.co}
files=(config.json generation_config.json model.safetensors vocab.json added_tokens.json tokenizer.json merges.txt
  normalizer.json preprocessor_config.json special_tokens_map.json tokenizer_config.json)
# The files without which the engine cannot load a model; the others are fetched when the hub
# has them.
required=" config.json generation_config.json model.safetensors vocab.json tokenizer.json "
curl_auth=()
[ -n "${HF_TOKEN:-}" ] && curl_auth=(-H "Authorization: Bearer $HF_TOKEN")

# The snapshot of model $1 in the hub cache, downloaded first when it is not complete there;
# its path on standard output.
model_folder() {
  local repo=$1 folder="$hub/models--${1//\//--}" commit f
  if [ -f "$folder/refs/main" ]; then
    commit=$(cat "$folder/refs/main")
    local complete=yes
    for f in $required; do [ -e "$folder/snapshots/$commit/$f" ] || complete=no; done
    if [ $complete = yes ]; then echo "$folder/snapshots/$commit"; return; fi
  fi
  [ "${HF_HUB_OFFLINE:-0}" = 1 ] && { echo "$repo is not in the hub cache and HF_HUB_OFFLINE=1" >&2; return 1; }
  commit=$(curl -sSfI --max-time "${HF_HUB_ETAG_TIMEOUT:-10}" "${curl_auth[@]}" "$endpoint/$repo/resolve/main/config.json" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "x-repo-commit" { print $2 }')
  [[ $commit =~ ^[0-9a-f]{40}$ ]] || { echo "$endpoint does not name the commit of $repo" >&2; return 1; }
  mkdir -p "$folder/blobs" "$folder/snapshots/$commit" "$folder/refs"
  for f in "${files[@]}"; do
    [ -e "$folder/snapshots/$commit/$f" ] && continue
    local part="$folder/blobs/download.$$" headers="$folder/blobs/headers.$$" etag
    echo "downloading $repo: $f" >&2
    if ! curl -sSfL --max-time $((${HF_HUB_DOWNLOAD_TIMEOUT:-10} * 60)) "${curl_auth[@]}" -D "$headers" -o "$part" \
      "$endpoint/$repo/resolve/main/$f"; then
      rm -f "$part" "$headers"
      [[ $required == *" $f "* ]] && { echo "cannot download $f of $repo" >&2; return 1; }
      continue
    fi
    # The blob's name is the first response's ETag (a large file's is its SHA-256, given as
    # X-Linked-Etag before the redirect to its store).
    etag=$(tr -d '\r' <"$headers" | awk -F': ' '
      tolower($1) == "x-linked-etag" && !linked { linked = $2 }
      tolower($1) == "etag" && !plain { plain = $2 }
      END { print linked ? linked : plain }' | sed 's/^W\///; s/"//g')
    rm -f "$headers"
    [ -n "$etag" ] || etag=$(sha256sum "$part" | cut -d' ' -f1)
    mv "$part" "$folder/blobs/$etag"
    ln -sfn "../../blobs/$etag" "$folder/snapshots/$commit/$f"
  done
  echo "$commit" >"$folder/refs/main"
  echo "$folder/snapshots/$commit"
}

# A model this build cannot run, or whose files cannot be had, is left out of the table.
declare -A folder
whisper=$("$accuracy" --engines | grep -c '^whisper$' || true)
kept=()
for model in "${models[@]}"; do
  if [ "$model" != pocketsphinx ]; then
    if [ "$whisper" = 0 ]; then
      echo "leaving out $model: this build has no Whisper engine" >&2
      continue
    fi
    if ! folder[$model]=$(model_folder "$model"); then
      echo "leaving out $model: its files are not to be had" >&2
      continue
    fi
  fi
  kept+=("$model")
done
models=("${kept[@]}")
[ ${#models[@]} -gt 0 ] || { echo "no model left to measure" >&2; exit 1; }

# The driver options that choose model $1.
engine_args() {
  [ "$1" = pocketsphinx ] && return
  printf '%s\n' "--model=$1" "--model-folder=${folder[$1]}"
}

# ---------------------------------------------------------------------------------------------
# Accuracy, once per model

# One table line a measurement: what, model, value.
results="$work/results.tsv"
: >"$results"
put() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results"; }

mkdir -p "$work/english" "$work/languages" "$work/summaries"
for model in "${models[@]}"; do
  mapfile -t args < <(engine_args "$model")
  jobs=8
  [ "$model" = pocketsphinx ] || jobs=2  # a Whisper process uses up to 8 cores itself
  echo "$model: English, $conditions" >&2
  rm -f "$work/english/results/"*.tsv
  bench/speech/run.sh --rotate --pace=fast --no-batch --jobs="$jobs" \
    --conditions="$conditions" --keep="$work/english" "${args[@]}" >"$work/english-$(slug "$model").txt"
  "$accuracy" --summary "$work/english/results/"*.tsv >"$work/summaries/english-$(slug "$model").tsv"
  IFS=, read -r -a wanted <<<"$conditions"
  for cond in "${wanted[@]}"; do
    IFS=$'\t' read -r _ phrases wer exact _ < <(awk -F'\t' -v c="$cond" '$1 == c' "$work/summaries/english-$(slug "$model").tsv")
    put "WER / exact %, $cond ($phrases phrases)" "$model" "$wer / $exact"
  done
  # Plain speech, no spoken marks: a recognizer that writes the marks' words as words is
  # charged for them above, not here. Clean and in the 20 dB noises.
  rm -f "$work/plain/results/"*.tsv
  bench/speech/run.sh --rotate --pace=fast --no-batch --jobs="$jobs" --conditions=clean,pink20,babble20 \
    --phrases=bench/speech/plain.tsv --keep="$work/plain" "${args[@]}" >"$work/plain-$(slug "$model").txt"
  "$accuracy" --summary "$work/plain/results/"*.tsv >"$work/summaries/plain-$(slug "$model").tsv"
  for cond in clean pink20 babble20; do
    IFS=$'\t' read -r _ phrases wer exact _ < <(awk -F'\t' -v c="$cond" '$1 == c' "$work/summaries/plain-$(slug "$model").tsv")
    put "WER / exact %, plain.tsv, $cond ($phrases phrases)" "$model" "$wer / $exact"
  done
  for lang in de fr es; do
    mkdir -p "$work/languages/$lang"
    rm -f "$work/languages/$lang/results/"*.tsv
    if bench/speech/run.sh --pace=fast --no-batch --jobs=1 --conditions=clean --voices="$lang" \
      --phrases="bench/speech/$lang.tsv" --locale="$lang" --keep="$work/languages/$lang" "${args[@]}" \
      >"$work/$lang-$(slug "$model").txt" 2>&1; then
      IFS=$'\t' read -r _ phrases wer _ < <("$accuracy" --summary "$work/languages/$lang/results/"*.tsv)
      put "WER %, $lang ($phrases phrases, espeak-ng)" "$model" "$wer"
    else
      put "WER %, $lang ($(grep -cv '^#' "bench/speech/$lang.tsv") phrases, espeak-ng)" "$model" "–"
    fi
  done
done

# ---------------------------------------------------------------------------------------------
# Timings, per model and core count

# The clean English recordings in one list, and the long dictations.
cat "$work/english/clean-"*.list >"$work/clean.list"
mapfile -t sentences < <(grep -v '^$' bench/speech/phrases.txt)
voices=(awb rms slt)
long_list="$work/long.tsv"
if [ ! -s "$long_list" ]; then
  k=0
  for seconds in $lengths; do
    count=1
    [ "$seconds" -le 5 ] && count=4
    for ((i = 0; i < count; i++)); do
      voice=${voices[$((k % 3))]} out="$work/long-$seconds-$i.wav" text="" parts=() total=0 n=0
      while awk -v t="$total" -v s="$seconds" 'BEGIN { exit !(t < s) }'; do
        part="$out.$n.wav"
        flite -voice "$voice" -t "${sentences[$(((k * 7 + n) % ${#sentences[@]}))]}" -o "$part.raw.wav"
        sox -V1 "$part.raw.wav" -r 16000 -c 1 -b 16 "$part" pad 0 0.5
        parts+=("$part")
        text="$text ${sentences[$(((k * 7 + n) % ${#sentences[@]}))]}"
        total=$(awk -v t="$total" -v d="$(soxi -D "$part")" 'BEGIN { print t + d }')
        n=$((n + 1))
      done
      # Half a second of silence before, as a hold starts; 0.3 s after the last word.
      sox -V1 "${parts[@]}" "$out" pad 0.5 0 reverse trim 0.5 reverse pad 0 0.3
      rm -f "$out".*.wav
      printf '%s\t%s\t%s s\t%s\n' "$out" "$voice" "$seconds" "${text# }" >>"$long_list"
      k=$((k + 1))
    done
  done
fi

# Times model $1 held to the cores $2 (a taskset list), into timing/$1-$3.
time_one() {
  local model=$1 set=$2 n=$3 out="$work/timing/$(slug "$1")-$3"
  local args
  mapfile -t args < <(engine_args "$model")
  mkdir -p "$out"
  taskset -c "$set" "$accuracy" --pace=fast --stats="$out/clean.stats" "${args[@]}" "$work/clean.list" \
    >"$out/clean.tsv" 2>"$out/clean.log"
  taskset -c "$set" "$long" --stats="$out/long.stats" "${args[@]}" "$long_list" >"$out/long.runs" 2>"$out/long.log"
  echo "timed $model on $n cores" >&2
}

jobs=()
for model in "${models[@]}"; do
  for n in "${cores[@]}"; do jobs+=("$model $n"); done
done
mkdir -p "$work/timing"
next=0
for job in "${jobs[@]}"; do
  read -r model n <<<"$job"
  if [ "$serial" = yes ] || [ $((next + n)) -gt ${#cpus[@]} ]; then
    wait
    next=0
  fi
  set=$(IFS=,; echo "${cpus[*]:$next:$n}")
  next=$((next + n))
  echo "$model: timing on $n cores ($set)" >&2
  time_one "$model" "$set" "$n" &
done
wait

stat() { awk -F'\t' -v k="$2" '$1 == k { print $2 }' "$1"; }
for model in "${models[@]}"; do
  for n in "${cores[@]}"; do
    out="$work/timing/$(slug "$model")-$n"
    [ -s "$out/long.runs" ] || { echo "timing $model on $n cores failed: see $out" >&2; continue; }
    while IFS=$'\t' read -r label runs median p95 _; do
      [[ $label == *first* ]] && continue
      put "release → text, ${label% s} s speech, median / p95 ms ($n cores)" "$model" "$median / $p95"
    done < <("$long" --summary "$out/long.runs")
    IFS=$'\t' read -r _ _ _ _ _ _ rtf < <("$accuracy" --summary "$out/clean.tsv")
    put "real-time factor, clean phrases ($n cores)" "$model" "$rtf"
    put "load ms ($n cores)" "$model" "$(awk -v v="$(stat "$out/clean.stats" load_ms)" 'BEGIN { printf "%.0f", v }')"
    for kind in rss pss; do
      peak=$(awk -v a="$(stat "$out/clean.stats" ${kind}_peak_kb)" -v b="$(stat "$out/long.stats" ${kind}_peak_kb)" \
        'BEGIN { printf "%.0f", (a > b ? a : b) / 1024 }')
      put "peak ${kind^^} MiB ($n cores)" "$model" "$peak"
    done
  done
done

# ---------------------------------------------------------------------------------------------
# The table: a row a measurement, in the order measured; a column a model.

awk -F'\t' -v models="$(IFS=$'\t'; echo "${models[*]}")" '
  BEGIN { n = split(models, m, "\t") }
  !($1 in seen) { seen[$1] = 1; order[++rows] = $1 }
  { value[$1, $2] = $3 }
  END {
    line = "| |"; rule = "|---|"
    for (i = 1; i <= n; i++) { line = line " " m[i] " |"; rule = rule "---|" }
    print line; print rule
    for (r = 1; r <= rows; r++) {
      line = "| " order[r] " |"
      for (i = 1; i <= n; i++) line = line " " (((order[r], m[i]) in value) ? value[order[r], m[i]] : "") " |"
      print line
    }
  }' "$results"
echo
echo "$((SECONDS - started)) s"
