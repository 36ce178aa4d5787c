#!/usr/bin/env bash
# The Whisper parts against transformers' own WhisperFeatureExtractor and WhisperTokenizer:
#
#   check.sh TOOL WORK_DIR
#
# TOOL is the build's whisper_parts_tool. In WORK_DIR it sets up a Python venv with numpy and
# transformers from PyPI (no torch), makes speech with espeak-ng and flite (resampled by sox),
# and downloads openai/whisper-tiny's and openai/whisper-tiny.en's tokenizer and generation
# files into the standard hub cache (HF_HOME, HF_HUB_CACHE and the other HF_HUB_* variables
# apply). Then, for every clip (speech, silence, 300 samples, 35 s, noise, full-scale square
# wave at 0.9 of full scale) and for 80 and 128 mels, the C++ features must be within TOLERANCE (max abs difference
# of the normalised log-mel) of the reference; every decoded text, prompt and compression ratio
# of both models must be the same. Anything it cannot set up or reach fails the test, saying so.
set -uo pipefail
tool=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
tolerance=${MURMURVANE_WHISPER_FEATURE_TOLERANCE:-2e-4}

fail() {
  echo "whisper reference: $*" >&2
  exit 1
}

mkdir -p "$work" || fail "cannot make $work"
for program in python3 espeak-ng flite sox; do
  command -v "$program" >/dev/null || fail "$program not found (scripts/deps.sh test installs it)"
done

# transformers says once per process that it has no torch; that is meant.
export TRANSFORMERS_VERBOSITY=error TRANSFORMERS_NO_ADVISORY_WARNINGS=1

venv=$work/venv
python=$venv/bin/python
if ! "$python" -c 'import numpy, transformers' 2>/dev/null; then
  rm -rf "$venv"
  python3 -m venv "$venv" || fail "python3 -m venv failed (Debian: python3-venv)"
  "$python" -m pip install --quiet numpy transformers >"$work/pip.log" 2>&1 || {
    tail -n 20 "$work/pip.log" >&2
    fail "cannot install numpy and transformers from PyPI into $venv (is PyPI reachable?)"
  }
fi
"$python" -c 'import numpy, transformers, huggingface_hub as h; print("numpy", numpy.__version__, "transformers", transformers.__version__, "huggingface_hub", h.__version__)'

# The clips, 16 kHz mono 16-bit.
clips=$work/clips
mkdir -p "$clips"
text="The quick brown fox jumps over the lazy dog. Murmurvane types what you say into the window that has the focus."
espeak-ng -w "$clips/espeak-22k.wav" "$text" || fail "espeak-ng cannot speak"
flite -t "Please send three hundred and twelve dollars to the team before Friday." -o "$clips/flite-raw.wav" ||
  fail "flite cannot speak"
# -R: sox's random numbers the same every run; -D: no dither (silence stays silent); the speech
# 3 dB below full scale, so that resampling does not clip it.
to16k() { sox -R "$1" -D -c 1 -b 16 "$2" norm -3 rate 16000 || fail "sox cannot convert $1"; }
to16k "$clips/espeak-22k.wav" "$clips/speech.wav"
to16k "$clips/flite-raw.wav" "$clips/flite.wav"
sox -R -r 16000 -c 1 -n -D -b 16 "$clips/silence.wav" trim 0 2 || fail "sox cannot make silence"
sox -R "$clips/speech.wav" -D "$clips/short.wav" trim 8000s 300s || fail "sox cannot cut"
sox -R "$clips/speech.wav" -D "$clips/long.wav" repeat 5 || fail "sox cannot repeat"
sox -R -r 16000 -c 1 -n -D -b 16 "$clips/noise.wav" synth 3 whitenoise vol 0.002 || fail "sox cannot make noise"
sox -R -r 16000 -c 1 -n -D -b 16 "$clips/square.wav" synth 2 square 441 vol 0.9 || fail "sox cannot make a square wave"

failed=0
passed=0
for clip in speech flite silence short long noise square; do
  out=$work/features/$clip
  "$python" "$here/features.py" "$clips/$clip.wav" "$out" 80 128 || fail "the reference features of $clip failed"
  samples=$(( $(stat -c %s "$out/samples.f32") / 4 ))
  for mels in 80 128; do
    if ! "$tool" features "$mels" "$out/samples.f32" "$out/ours-$mels.f32"; then
      echo "$clip ($samples samples), $mels mels: whisper_parts_tool failed"
      failed=$((failed + 1))
      continue
    fi
    if result=$("$python" "$here/features.py" compare "$out/reference-$mels.f32" "$out/ours-$mels.f32" "$mels" \
      "$tolerance"); then
      passed=$((passed + 1))
      echo "$clip ($samples samples), $mels mels: $result"
    else
      failed=$((failed + 1))
      echo "$clip ($samples samples), $mels mels: $result: FAILED"
    fi
  done
done

for model in openai/whisper-tiny openai/whisper-tiny.en; do
  folder=$("$python" "$here/tokens.py" fetch "$model" 2>"$work/fetch.log") || {
    tail -n 5 "$work/fetch.log" >&2
    fail "cannot download $model's tokenizer files from the hub"
  }
  out=$work/tokens/${model//\//_}
  "$python" "$here/tokens.py" request "$folder" "$out" >/dev/null 2>"$work/request.log" || {
    tail -n 20 "$work/request.log" >&2
    fail "the reference tokenizer of $model failed"
  }
  if ! "$tool" text "$folder" "$out/request.json" "$out/ours.json"; then
    echo "$model: whisper_parts_tool failed"
    failed=$((failed + 1))
  elif result=$("$python" "$here/tokens.py" compare "$out/expected.json" "$out/ours.json"); then
    passed=$((passed + 1))
    echo "$model: $result"
  else
    failed=$((failed + 1))
    echo "$model: $result: FAILED"
  fi
done

echo "whisper reference: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
