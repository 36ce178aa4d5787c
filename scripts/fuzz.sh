#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ (clang 14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed corpus in
# fuzz/corpus/TARGET/.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS per target: the argument, else $MURMURVANE_FUZZ_SECONDS, else 30. Targets run side by
# side, $MURMURVANE_FUZZ_JOBS at a time (default: the number of cores). What a run finds is kept
# in build-fuzz/findings/; build-fuzz/corpus/TARGET/ keeps the inputs it learned, so later runs
# start from there. Rerun one finding with: build-fuzz/fuzz/TARGET_fuzz FILE
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${MURMURVANE_FUZZ_SECONDS:-30}}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(scenario clipboard typing prefs spoken_format)
jobs=${MURMURVANE_FUZZ_JOBS:-$(nproc)}
build=build-fuzz

scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMURMURVANE_WERROR=ON -DMURMURVANE_FUZZ=ON -DMURMURVANE_TESTS=OFF -DMURMURVANE_BENCH=OFF \
  -DMURMURVANE_DESKTOP_AGENT=OFF >/dev/null
cmake --build "$build" >/dev/null

# Every finding stops the run; an input that runs 10 s or takes 2 GB counts as one too.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# In CI every run explores the same inputs in the same order (a fixed seed from a fresh corpus),
# so a run passes or fails the same way each time; a longer run here explores further.
seed=()
[ -n "${CI:-}" ] && seed=(-seed=1)

run_one() {
  local target=$1 corpus=$build/corpus/$1
  mkdir -p "$corpus" "$build/findings"
  local status=0 dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  # New inputs go to the first folder; the committed seeds are only read.
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    "${dict[@]}" "${seed[@]}" -print_final_stats=1 -artifact_prefix="$build/findings/$target-" "$corpus" "fuzz/corpus/$target" \
    >"$build/$target.log" 2>&1 || status=$?
  echo "$status" >"$build/$target.status"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$target" &
done
wait

passed=0
failed=0
for target in "${targets[@]}"; do
  status=$(cat "$build/$target.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz: $target: ${runs:-?} inputs in ${seconds} s, nothing found"
  else
    failed=$((failed + 1))
    echo "fuzz: $target FAILED (status $status); its log:"
    sed -n '/ERROR\|property broken\|runtime error\|==[0-9]*==/,$p' "$build/$target.log" | head -n 60
    ls "$build"/findings/"$target"-* 2>/dev/null | sed 's/^/  finding: /'
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
