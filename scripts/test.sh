#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, in five stages:
#   normal   the build in build/ and every test of it, the soak included, and the agent's
#            desktop tests on each desktop (bare Xvfb, openbox, xfwm4) with xterm, mousepad
#            and chromium as the applications, each test on an Xvfb of its own
#   asan     the core's tests, every scenario and the soak under AddressSanitizer (with leak
#            checking) and UndefinedBehaviorSanitizer, in build-asan/
#   tsan     the tests in which other threads take part, every scenario and the soak under
#            ThreadSanitizer, in build-tsan/
#   fuzz     every fuzz target for $MURMURVANE_FUZZ_SECONDS seconds (default 30), scripts/fuzz.sh
# MURMURVANE_STAGES picks some of them ("normal asan"). Every finding of a sanitizer fails its
# test; the script exits non-zero when any stage fails, after running the others.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

stages=${MURMURVANE_STAGES:-normal asan tsan fuzz}
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1

failed_stages=()
passed=0
failed=0
timings=()

# Builds into $1 with the remaining cmake arguments.
build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  MURMURVANE_BUILD_DIR=$dir scripts/build.sh "$@" >"$dir/build.log" 2>&1 || {
    cat "$dir/build.log"
    return 1
  }
}

# Runs ctest in $1 (further arguments go to ctest) and prints its summary, or everything it
# printed when a test failed.
suite() {
  local dir=$1 log=$1/ctest.log status=0
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log"
  else
    grep -E '^soak +\.|^ *[0-9]+/[0-9]+ Test +#[0-9]+: soak ' "$log" || true
    sed -n '/tests passed/,$p' "$log"
  fi
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1) || true
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    failed=$((failed + 1))
  fi
  return "$status"
}

clang=(-DCMAKE_CXX_COMPILER=clang++-14 -DMURMURVANE_BENCH=OFF -DMURMURVANE_DESKTOP_AGENT=OFF)

stage_normal() { build build && suite build; }
stage_asan() { build build-asan "${clang[@]}" -DMURMURVANE_SANITIZE=address,undefined && suite build-asan; }
# The audio server's client library synchronises its threads with its own, uninstrumented locks,
# which ThreadSanitizer cannot see: the tests that capture through it run in the other stages.
stage_tsan() { build build-tsan "${clang[@]}" -DMURMURVANE_SANITIZE=thread && suite build-tsan -LE pulse; }
stage_fuzz() {
  mkdir -p build-fuzz
  local log=build-fuzz/fuzz.log status=0
  scripts/fuzz.sh "${MURMURVANE_FUZZ_SECONDS:-30}" >"$log" 2>&1 || status=$?
  cat "$log"
  local line
  line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1) || true
  if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
  else
    failed=$((failed + 1))
  fi
  return "$status"
}

for stage in $stages; do
  echo "== $stage"
  start=$SECONDS
  if ! "stage_$stage"; then failed_stages+=("$stage"); fi
  timings+=("$stage $((SECONDS - start)) s")
  echo "== $stage done in $((SECONDS - start)) s"
done

echo "== stages: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "== failed: ${failed_stages[*]}"
fi
echo "total: $passed passed, $failed failed"
[ ${#failed_stages[@]} -eq 0 ]
