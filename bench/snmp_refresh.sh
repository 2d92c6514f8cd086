#!/usr/bin/env bash
# One refresh of 1,000 SNMPv2c counters of performance_bench against a private snmpd on
# loopback, and net-snmp's snmpget and snmpbulkget on the same OIDs in the same run; prints
# values per second of each.
#
#   bench/snmp_refresh.sh [BUILD_DIR]        (default build/release)
#
# The OIDs are the first 1,000 numeric objects (INTEGER, Counter32, Gauge32, Timeticks) the
# agent walks. Our side refreshes them twice: each collector on its own (one GetRequest per
# value), and as one host's counter collection (the values read together over one session, as
# the heartbeat refreshes a host). snmpget gets the same OIDs 100 to a request (10 processes),
# snmpbulkget asks for the successor of each OID (100 non-repeaters to a request, 10 processes).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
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
ms_of() {
  CORVANE_BENCH_HOST=$host CORVANE_BENCH_OIDS=$work/oids "$bench" \
    --benchmark_filter="$1" --benchmark_format=csv 2>/dev/null | awk -F, -v b="$1" '$1 ~ b {print $3}'
}
alone_s=$(awk -v ms="$(ms_of BM_RefreshV2cCounters)" 'BEGIN {printf "%.4f", ms / 1000}')
host_s=$(awk -v ms="$(ms_of BM_RefreshHostCollection)" 'BEGIN {printf "%.4f", ms / 1000}')

split -l 100 "$work/oids" "$work/chunk."
start=$(now)
for chunk in "$work"/chunk.*; do
  xargs snmpget -v2c -c public -On "$host" < "$chunk" > /dev/null
done
get_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.4f", b - a}')
start=$(now)
for chunk in "$work"/chunk.*; do
  xargs snmpbulkget -v2c -c public -On -Cn100 -Cr0 "$host" < "$chunk" > /dev/null
done
bulk_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.4f", b - a}')

rate() { awk -v n="$count" -v s="$1" 'BEGIN {printf "%.0f", n / s}'; }
printf '%-52s %8s s %9s values/s\n' "ours, each collector on its own" "$alone_s" "$(rate "$alone_s")"
printf '%-52s %8s s %9s values/s\n' "ours, one host's counter collection" "$host_s" "$(rate "$host_s")"
printf '%-52s %8s s %9s values/s\n' "snmpget, 100 OIDs a request" "$get_s" "$(rate "$get_s")"
printf '%-52s %8s s %9s values/s\n' "snmpbulkget, 100 non-repeaters a request" "$bulk_s" \
  "$(rate "$bulk_s")"
printf 'collection / snmpbulkget %.2fx, collection / each on its own %.2fx\n' \
  "$(awk -v a="$bulk_s" -v b="$host_s" 'BEGIN {print a / b}')" \
  "$(awk -v a="$alone_s" -v b="$host_s" 'BEGIN {print a / b}')"
