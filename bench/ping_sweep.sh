#!/usr/bin/env bash
# Sweeps 1,000 loopback addresses (127.1.0.1 ... 127.1.3.232, one echo request each) with our
# ICMP code and with fping in the same run, and prints the wall times and their ratio.
# Needs root (raw ICMP sockets). Usage: bench/ping_sweep.sh [build directory, default
# build/release] [worker threads, default 64]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 2 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 2 ]; then whole_number WORKERS "$2"; fi
cd "$(dirname "$0")/.."
build=${1:-build/release}
workers=${2:-64}
program="$build/bench/ping_sweep_bench"
[ -x "$program" ] || { echo "ping_sweep.sh: $program is missing; run scripts/build release" >&2; exit 2; }
command -v fping >/dev/null || { echo "ping_sweep.sh: fping is not installed" >&2; exit 2; }

addresses=()
for i in $(seq 1 1000); do addresses+=("127.1.$((i / 256)).$((i % 256))"); done

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Our sweep: the benchmark's own wall time per sweep (mean of its three runs).
ours=$("$program" --benchmark_filter="BM_LoopbackSweep/workers:${workers}/" \
  --benchmark_format=csv 2>/dev/null | awk -F, '/BM_LoopbackSweep/ { printf "%.1f", $3 }')
[ -n "$ours" ] || { echo "ping_sweep.sh: the benchmark gave no figure" >&2; exit 1; }

# fping as shipped (10 ms between packets) and at full speed (-i 0).
fping_run() {
  local start end
  start=$(now_ms)
  fping -q -c 1 "$@" "${addresses[@]}" 2>/dev/null || true
  end=$(now_ms)
  echo $((end - start))
}
fping_default=$(fping_run)
fping_fast=$(fping_run -i 0)

echo "machine: $(uname -n), $(nproc) CPUs; build: $build; workers: $workers"
echo "CPing sweep:            ${ours} ms"
echo "fping (default -i 10):  ${fping_default} ms   ratio ours/fping = $(awk -v a="$ours" -v b="$fping_default" 'BEGIN { printf "%.3f", a / b }')"
echo "fping -i 0:             ${fping_fast} ms   ratio ours/fping = $(awk -v a="$ours" -v b="$fping_fast" 'BEGIN { printf "%.3f", a / b }')"
