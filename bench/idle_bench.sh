#!/usr/bin/env bash
# What the agent costs while nobody uses it. It runs by itself on a private Xvfb with trayer as
# its tray and a private home, settles, and is then sampled over SECONDS. The agent is measured twice: just
# started, and after use (a copy by another client, the palette opened and closed with the
# chord, a 2 s hold that records from a private PulseAudio daemon's silent source, the end of
# the hold's first SECONDS). Reported: wakeups (the voluntary and
# involuntary context switches of all its threads, thread by thread for the agent), CPU time
# (utime + stime in clock ticks, and the scheduler's own count to the nanosecond), resident and
# proportional memory (smaps_rollup) at the end. The wakeups of a thread that ends within the
# stretch are lost with it (its CPU time is not: utime + stime counts it), so such threads are
# counted apart, and the agent is sampled once no thread has come or gone for 2 s.
#
#   bench/idle_bench.sh [SECONDS]      # 60 by default
#
# MURMURVANE_TEST_AGENT measures another build of the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
settle=5
tools=${MURMURVANE_BUILD_DIR:-build}/tests
scripts/deps.sh test
scripts/build.sh >/dev/null
agent=${MURMURVANE_TEST_AGENT:-${MURMURVANE_BUILD_DIR:-build}/src/murmurvane}

scratch=$(mktemp -d)
started=()
# Ends what this script started, newest first.
stop() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill "${started[i]}" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap 'stop; rm -rf "$scratch"' EXIT

# Starts a private Xvfb and trayer on it; sets DISPLAY and a home of its own for what follows.
desktop() {
  local dir=$scratch/$1
  mkdir -p "$dir/config" "$dir/runtime" "$dir/data" "$dir/cache"
  chmod 700 "$dir/runtime"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$dir/display" 2>/dev/null &
  started+=($!)
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
  [ -s "$dir/display" ] || { echo "idle_bench: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(cat "$dir/display")" HOME=$dir XDG_CONFIG_HOME=$dir/config XDG_RUNTIME_DIR=$dir/runtime \
    XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache
  unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER
  trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
  started+=($!)
  sleep 1
}

# One line per thread: tid name wakeups voluntary on-cpu-ns
threads() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" -v name="$(cat "$task/comm")" -v ns="$(cut -d' ' -f1 "$task/schedstat")" \
      '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
       END {print tid, name, v + n, v, ns}' "$task/status"
  done 2>/dev/null
}

# utime + stime of the whole process, in clock ticks (fields 14 and 15 after the name).
ticks() { sed 's/.*) //' /proc/"$1"/stat | awk '{print $12 + $13}'; }

measure() {
  local label=$1 pid=$2 showThreads=$3
  local before=$scratch/before.$pid after=$scratch/after.$pid t0 t1 ticks0 ticks1
  threads "$pid" >"$before"
  ticks0=$(ticks "$pid")
  t0=$(date +%s.%N)
  sleep "$seconds"
  threads "$pid" >"$after"
  ticks1=$(ticks "$pid")
  t1=$(date +%s.%N)
  local hz rss pss
  hz=$(getconf CLK_TCK)
  rss=$(awk '/^Rss:/ {print $2}' /proc/"$pid"/smaps_rollup)
  pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup)
  awk -v label="$label" -v t0="$t0" -v t1="$t1" -v ticks="$((ticks1 - ticks0))" -v hz="$hz" \
      -v rss="$rss" -v pss="$pss" -v show="$showThreads" '
    FNR == NR {w[$1] = $3; v[$1] = $4; ns[$1] = $5; gone[$1] = 1; next}
    {delete gone[$1]
     dw = $3 - w[$1]; dv = $4 - v[$1]; dns = $5 - ns[$1]
     wakeups += dw; voluntary += dv; oncpu += dns; count++
     line[count] = sprintf("    %-18s %8d %10.3f", $2, dw, dns / 1e6)}
    END {
      elapsed = t1 - t0
      printf "%s, idle %.0f s (%d threads)\n", label, elapsed, count
      printf "  wakeups          %8d   %.3f a second; %d voluntary, %d involuntary\n", wakeups, wakeups / elapsed, voluntary, wakeups - voluntary
      printf "  CPU time         %8.0f ms  utime + stime\n", ticks * 1000 / hz
      printf "  time on a CPU    %8.3f ms  the scheduler'"'"'s count\n", oncpu / 1e6
      printf "  resident memory  %8.1f MiB, proportional %.1f MiB\n", rss / 1024, pss / 1024
      ended = 0
      for (t in gone) ended++
      if (ended) printf "  %d threads ended within the stretch: each woke to end, uncounted above\n", ended
      if (show) {
        printf "    %-18s %8s %10s\n", "thread", "wakeups", "CPU ms"
        for (i = 1; i <= count; i++) print line[i]
      }
    }' "$before" "$after"
}

# A PulseAudio daemon of the desktop's own, with a silent microphone.
audio() {
  pulseaudio --daemonize=no --system=false -n --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --log-target=stderr --log-level=error "--load=module-null-sink sink_name=speakers" \
    "--load=module-null-source source_name=mic" \
    "--load=module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native" 2>/dev/null &
  started+=($!)
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-source mic
}

# Waits, after the first `settle` seconds, until no thread has come or gone for 2 s: the speech
# model's loading threads are done.
settled() {
  sleep "$settle"
  local before after
  for _ in $(seq 30); do
    before=$(ls /proc/"$1"/task | sort)
    sleep 2
    after=$(ls /proc/"$1"/task | sort)
    [ "$before" = "$after" ] && return
  done
}

startAgent() {
  "$agent" --print-ready >"$scratch/agent.out" 2>"$scratch/agent.err" &
  pid=$!
  started+=($pid)
  for _ in $(seq 300); do grep -qx ready "$scratch/agent.out" 2>/dev/null && break; sleep 0.05; done
  grep -qx ready "$scratch/agent.out" || { echo "idle_bench: the agent did not start: $(cat "$scratch/agent.err")" >&2; exit 1; }
}

desktop agent
startAgent
settled "$pid"
measure "murmurvane, just started" "$pid" 1
stop

echo
desktop used
audio
"$tools/x11_target" >/dev/null 2>&1 &
started+=($!)
startAgent
sleep 1
echo "a copy" | xclip -selection clipboard 2>/dev/null
sleep 0.5
for shown in yes no; do
  "$tools/x11_mouse_tool" move 500 260 press 2 click 1 release 2 >/dev/null
  sleep 1
  if xdotool search --onlyvisible --name '^palette$' >/dev/null 2>&1; then on=yes; else on=no; fi
  [ "$on" = "$shown" ] || echo "idle_bench: the chord did not toggle the palette (shown: $on)" >&2
done
"$tools/x11_mouse_tool" move 600 400 press 2 sleep 2000 release 2 >/dev/null
settled "$pid"
measure "murmurvane, after use" "$pid" 1
stop

