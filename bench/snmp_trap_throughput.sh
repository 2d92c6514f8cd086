#!/usr/bin/env bash
# End-to-end trap throughput of cv_network_svc, and of Debian's snmptrapd on the same load in
# the same run.
#
#   bench/snmp_trap_throughput.sh [BUILD_DIR]        (default build/release)
#
# For SNMPv2c traps with five bindings and SNMPv3 authPriv traps (SHA, AES) and each offered rate
# (RATES, traps per second, 0 = as fast as the sender can), snmp_trap_bench sends COUNT traps to
# 127.0.0.1 through net-snmp's API. For cv_network_svc the time runs from the first send to the
# last event-600/601 record stored (polled every 0.1 s); for snmptrapd (the test MIB modules
# loaded, one line per trap written to a file) to the last line written. Loss is what was sent
# and never stored. Everything stays on loopback.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
source bench/snmp_trap_common.sh

build=${1:-build/release}
count=${COUNT:-20000}
rates=${RATES:-"5000 0"}
settle=${SETTLE_SECONDS:-3}
mibs=$PWD/testsupport/mibs

load=$build/bench/snmp_trap_bench
service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
require_programs "$load" "$service" "$cvreg" "$build/platform/cveventlog"
require_tools snmptrapd ss
make_work trap-bench

# measure COUNTER: polls COUNTER until it reaches $count or stops growing for $settle seconds;
# prints "stored seconds" counted from $t0.
measure() {
  local counter=$1 stored=0 last=0 lastTime changed
  lastTime=$(now)
  while :; do
    stored=$($counter)
    changed=$(now)
    if (( stored != last )); then last=$stored; lastTime=$changed; fi
    (( stored >= count )) && break
    if awk -v a="$changed" -v b="$lastTime" -v s="$settle" 'BEGIN { exit !(a - b > s) }'; then
      break
    fi
    sleep 0.1
  done
  echo "$last $(awk -v a="$lastTime" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')"
}

ours_count() { events 600,601; }
ours_listening() { [[ $(events 112) -ge 1 ]]; }

run_ours() {
  local kind=$1 rate=$2 port
  port=$(free_port)
  export CORVANE_ROOT=$work/root-$kind-$rate
  mkdir -p "$CORVANE_ROOT"
  write_trap_bench_reg "$port" "$mibs" > "$work/bench.reg"
  "$cvreg" import "$work/bench.reg" >/dev/null
  "$service" --nodaemon >"$work/service.out" 2>&1 &
  pid=$!
  wait_for "cv_network_svc to listen on port $port" ours_listening
  t0=$(now)
  "$load" --load "$kind" --port "$port" --count "$count" --rate "$rate" --max-seconds 300 \
    > "$work/load.out" || true
  read -r stored seconds < <(measure ours_count)
  kill -INT "$pid"
  wait "$pid" || true
  pid=
  report cv_network_svc "$kind" "$rate" "$stored" "$seconds"
}

trapd_count() { if [[ -f $work/trapd/out.log ]]; then wc -l < "$work/trapd/out.log"; else echo 0; fi; }

run_trapd() {
  local kind=$1 rate=$2 port dir=$work/trapd
  port=$(free_port)
  rm -rf "$dir"
  mkdir -p "$dir/cert_indexes"
  cat > "$dir/snmptrapd.conf" <<EOF
authCommunity log public
createUser -e 0x8000A1B2C3D4E5F601 benchuser SHA benchauth1 AES benchpriv1
authUser log benchuser
format2 %B %N %v\n
EOF
  SNMP_PERSISTENT_DIR=$dir SNMPCONFPATH=$dir MIBDIRS=$mibs MIBS=ALL \
    snmptrapd -f -C -c "$dir/snmptrapd.conf" -Lf "$dir/out.log" -n \
    "udp:127.0.0.1:$port" >"$dir/snmptrapd.out" 2>&1 &
  pid=$!
  wait_for "snmptrapd to listen on port $port" \
    bash -c "ss -Hlnu '( sport = :$port )' | grep -q ."
  # snmptrapd writes a start line of its own; it is not counted.
  wait_for "snmptrapd to start" bash -c "[[ -s $dir/out.log ]]"
  : > "$dir/out.log.start"
  local before
  before=$(trapd_count)
  t0=$(now)
  "$load" --load "$kind" --port "$port" --count "$count" --rate "$rate" --max-seconds 300 \
    > "$work/load.out" || true
  trapd_stored() { echo $(( $(trapd_count) - before )); }
  read -r stored seconds < <(measure trapd_stored)
  kill "$pid"
  wait "$pid" || true
  pid=
  report snmptrapd "$kind" "$rate" "$stored" "$seconds"
}

declare -A throughput
report() {
  local who=$1 kind=$2 rate=$3 stored=$4 seconds=$5 perSecond
  perSecond=$(per_second "$stored" "$seconds")
  throughput[$who-$kind-$rate]=$perSecond
  printf '%-15s %-4s %8s %8s %8s %9s %10s\n' "$who" "$kind" "${rate/#0/max}" "$count" \
    "$stored" "$((count - stored))" "$perSecond"
}

echo "$count traps per run, offered rates (traps/s): $rates"
printf '%-15s %-4s %8s %8s %8s %9s %10s\n' program kind rate sent stored lost "stored/s"
for kind in v2c v3; do
  for rate in $rates; do
    run_ours "$kind" "$rate"
    run_trapd "$kind" "$rate"
  done
done
echo
echo "cv_network_svc / snmptrapd, stored traps per second:"
print_ratios throughput cv_network_svc snmptrapd "v2c v3" "$rates"
