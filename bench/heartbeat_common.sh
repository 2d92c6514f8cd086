# Shared by the heartbeat cycle benchmarks. Sourced, not run.

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# time_cycle PROGRAM OUT: runs PROGRAM --nodaemon (on $CORVANE_ROOT) for one monitoring cycle
# with its output in OUT, stops it, and prints the cycle's wall time in ms, the process's CPU
# time in ms and its peak RSS in kB.
time_cycle() {
  local program=$1 out=$2 pid start end ticks rss
  "$program" --nodaemon > "$out" 2>&1 &
  pid=$!
  while ! grep -q "Checking" "$out" 2>/dev/null; do sleep 0.01; done
  start=$(now_ms)
  while ! grep -q "hosts checked in the last cycle" "$out" 2>/dev/null; do sleep 0.01; done
  end=$(now_ms)
  ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  rss=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
  kill -INT "$pid"
  wait "$pid" || true
  echo "$((end - start)) $((ticks * 1000 / $(getconf CLK_TCK))) $rss"
}
