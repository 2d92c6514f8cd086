#!/usr/bin/env bash
# One monitoring cycle of corvane_hb_svc over N loopback hosts (127.2.0.1 ...: one ICMP echo and
# one TCP connect each, to one port listening on 0.0.0.0 with a backlog of 4,096; 250 workers),
# beside fping -c 1 (as shipped, and -i 0) on the same addresses in the same run. Prints the
# cycle's wall time, the process's CPU time and peak RSS, and the ratios. Needs root (ICMP).
# Usage: bench/heartbeat_cycle.sh [hosts, default 11000] [build directory, default build/release]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 2 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 1 ]; then whole_number HOSTS "$1"; fi
cd "$(dirname "$0")/.."
source bench/heartbeat_common.sh
hosts=${1:-11000}
build=${2:-build/release}
program="$PWD/$build/agentheartbeat/corvane_hb_svc"
cvreg="$PWD/$build/platform/cvreg"
for p in "$program" "$cvreg"; do
  [ -x "$p" ] || { echo "heartbeat_cycle.sh: $p is missing; run scripts/build release" >&2; exit 2; }
done
command -v fping >/dev/null || { echo "heartbeat_cycle.sh: fping is not installed" >&2; exit 2; }

root=$(mktemp -d /tmp/corvane-bench-XXXXXX)
listener_pid=""
cleanup() {
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
export CORVANE_ROOT=$root

# The peer port: accepts and closes every connection.
python3 - "$root/port" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 0))
s.listen(4096)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
while True:
    c, _ = s.accept()
    c.close()
PY
listener_pid=$!
while [ ! -s "$root/port" ]; do sleep 0.05; done
port=$(cat "$root/port")

addresses=()
for i in $(seq 1 "$hosts"); do addresses+=("127.2.$((i / 256)).$((i % 256))"); done

{
  key='[HKEY_LOCAL_MACHINE\Software\brellix\Corvane'
  printf 'REGEDIT4\r\n\r\n%s]\r\n' "$key"
  printf '"HeartbeatInterval"=dword:00000e10\r\n"heartbeat_skip_boot_delay"=dword:00000001\r\n'
  printf '"hb_alert_agent_stopped"=dword:00000000\r\n"hb_threads_dynamic"=dword:00000000\r\n'
  printf '"hb_threads_count"=dword:000000fa\r\n\r\n'
  printf '%s\\Targets\\Mail]\r\n"Position"=dword:00000000\r\n\r\n' "$key"
  printf '%s\\Filtergroups\\Bench]\r\n"GroupType"=dword:00000001\r\n"AgentEnable"=dword:00000000\r\n' "$key"
  printf '"PingPacketcount"=dword:00000001\r\n"TcpEnable"=dword:00000001\r\n"TcpPorts"="%s"\r\n' "$port"
  printf '"total"=dword:%08x\r\n' "$hosts"
  i=0
  for a in "${addresses[@]}"; do
    printf '"%d"="h%d"\r\n"%d_ip"="%s"\r\n' "$i" "$i" "$i" "$a"
    i=$((i + 1))
  done
} > "$root/bench.reg"
"$cvreg" import "$root/bench.reg" >/dev/null

# The cycle: from the "Checking" line to the end-of-cycle line.
read -r ours cpu_ms rss < <(time_cycle "$program" "$root/out")
lines=$(grep -c . "$root/corvane/temp/corvane_hb_v3.tmp" || true)

fping_run() {
  local s e
  s=$(now_ms)
  fping -q -c 1 "$@" "${addresses[@]}" 2>/dev/null || true
  e=$(now_ms)
  echo $((e - s))
}
fping_default=$(fping_run)
fping_fast=$(fping_run -i 0)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "machine: $(uname -n), $(nproc) CPUs; build: $build; hosts: $hosts"
echo "corvane_hb_svc cycle (ping + TCP): ${ours} ms, CPU ${cpu_ms} ms, peak RSS ${rss} kB, status lines ${lines}"
echo "fping -c 1 (default):  ${fping_default} ms   ratio ours/fping = $(ratio "$ours" "$fping_default")"
echo "fping -c 1 -i 0:       ${fping_fast} ms   ratio ours/fping = $(ratio "$ours" "$fping_fast")"
