#!/usr/bin/env bash
# Robustness run of cv_network_svc's trap receiver: COUNT bounded random datagrams and mutations
# of the fuzz corpus (networkservices/fuzz/corpus/snmp_trap), all from an authorised sender on
# loopback, then valid SNMPv2c and SNMPv3 traps that must still arrive.
#
#   bench/snmp_trap_robustness.sh [BUILD_DIR]      (default build/release; COUNT default 200000)
#
# Prints the service's resident memory before, during (every BATCH datagrams) and after, and
# fails when the service ends or the valid traps do not become events.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
source bench/snmp_trap_common.sh

build=${1:-build/release}
count=${COUNT:-200000}
batch=${BATCH:-50000}
rate=${RATE:-20000}
seed=${SEED:-1}
load=$build/bench/snmp_trap_bench
service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
require_programs "$load" "$service" "$cvreg" "$build/platform/cveventlog"
make_work trap-robustness

rss() { awk '/^VmRSS/ { print $2 " kB" }' "/proc/$pid/status"; }
alive() { kill -0 "$pid" 2>/dev/null || { echo "cv_network_svc ended" >&2; tail -20 "$work/service.out" >&2; exit 1; }; }

port=$(free_port)
export CORVANE_ROOT=$work/root
mkdir -p "$CORVANE_ROOT"
write_trap_bench_reg "$port" "$PWD/testsupport/mibs" > "$work/bench.reg"
"$cvreg" import "$work/bench.reg" >/dev/null
"$service" --nodaemon >"$work/service.out" 2>&1 &
pid=$!
listening() { [[ $(events 112) -ge 1 ]]; }
wait_for "cv_network_svc to listen on port $port" listening

echo "port $port, $count datagrams in batches of $batch at $rate/s, seed $seed"
echo "resident memory at start: $(rss)"
sent=0
while (( sent < count )); do
  n=$(( count - sent < batch ? count - sent : batch ))
  "$load" --load garbage --port "$port" --count "$n" --rate "$rate" --seed $((seed + sent)) \
    --corpus networkservices/fuzz/corpus/snmp_trap --max-seconds 600 >/dev/null
  sent=$((sent + n))
  alive
  echo "after $sent datagrams: $(rss), $(events 600,601) events from garbage that parsed"
done
before=$(events 600,601)
"$load" --load v2c --port "$port" --count 100 --rate 1000 >/dev/null
"$load" --load v3 --port "$port" --count 100 --rate 1000 >/dev/null
arrived() { [[ $(events 600,601) -ge $((before + 200)) ]]; }
wait_for "the valid traps after the garbage" arrived
alive
echo "the 200 valid traps sent afterwards became events; resident memory at the end: $(rss)"
kill -INT "$pid"
wait "$pid"
pid=
echo "cv_network_svc stopped cleanly"
