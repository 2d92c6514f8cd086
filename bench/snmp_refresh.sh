#!/usr/bin/env bash
# One refresh of 1,000 SNMPv2c counters of performance_bench against a private snmpd on
# loopback, and net-snmp's snmpget and snmpbulkget on the same OIDs in the same run.
#
#   bench/snmp_refresh.sh [BUILD_DIR]        (default build/release)
#
# The OIDs are the first 1,000 numeric objects (INTEGER, Counter32, Gauge32, Timeticks) the
# agent walks. Our side sends one GetRequest per counter, as the collectors do; snmpget gets the
# same OIDs 100 to a request (10 processes), snmpbulkget asks for the successor of each OID
# (100 non-repeaters to a request, 10 processes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench=$build/bench/performance_bench
[[ -x $bench ]] || { echo "missing $bench: scripts/build release performance_bench" >&2; exit 2; }

work=$(mktemp -d /tmp/corvane-snmp-bench-XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 40000))
host=127.0.0.1:$port
printf 'rocommunity public 127.0.0.1\n' > "$work/snmpd.conf"
mkdir -p "$work/persist"
SNMP_PERSISTENT_DIR=$work/persist MIBS= /usr/sbin/snmpd -f -C -c "$work/snmpd.conf" \
  -Lf "$work/snmpd.log" -p "$work/snmpd.pid" "udp:$host" &
pid=$!
export SNMP_PERSISTENT_DIR=$work/persist SNMPCONFPATH=$work MIBS=
for _ in $(seq 100); do
  snmpget -v2c -c public -t 0.2 -r 0 "$host" 1.3.6.1.2.1.1.3.0 >/dev/null 2>&1 && break
  sleep 0.1
done

snmpwalk -v2c -c public -On -Cc "$host" 1.3.6.1 2>/dev/null |
  grep -E '= (INTEGER|Counter32|Gauge32|Timeticks): ' | cut -d' ' -f1 | sed 's/^\.//' |
  awk 'NR <= 1000' > "$work/oids"
count=$(wc -l < "$work/oids")
echo "OIDs: $count"

now() { date +%s.%N; }
CORVANE_BENCH_HOST=$host CORVANE_BENCH_OIDS=$work/oids "$bench" --benchmark_filter=BM_RefreshV2cCounters 2>/dev/null | grep BM_ || true
ours=$(CORVANE_BENCH_HOST=$host CORVANE_BENCH_OIDS=$work/oids "$bench" \
  --benchmark_filter=BM_RefreshV2cCounters --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_RefreshV2cCounters/ {print $3}')
ours_s=$(awk -v ms="$ours" 'BEGIN {printf "%.3f", ms / 1000}')

split -l 100 "$work/oids" "$work/chunk."
start=$(now)
for chunk in "$work"/chunk.*; do
  xargs snmpget -v2c -c public -On "$host" < "$chunk" > /dev/null
done
get_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}')
start=$(now)
for chunk in "$work"/chunk.*; do
  xargs snmpbulkget -v2c -c public -On -Cn100 -Cr0 "$host" < "$chunk" > /dev/null
done
bulk_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}')

printf '%-44s %8s s\n' "performance_bench, one refresh of $count counters" "$ours_s"
printf '%-44s %8s s  (ours / snmpget %.2fx)\n' "snmpget, the same OIDs" "$get_s" \
  "$(awk -v a="$ours_s" -v b="$get_s" 'BEGIN {print a / b}')"
printf '%-44s %8s s  (ours / snmpbulkget %.2fx)\n' "snmpbulkget, the same OIDs" "$bulk_s" \
  "$(awk -v a="$ours_s" -v b="$bulk_s" 'BEGIN {print a / b}')"
