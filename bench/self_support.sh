#!/usr/bin/env bash
# Times one full "Check Now" run of corvane_support's checks against the peers doing the same
# work by hand, in the same run: unixODBC's `isql -k` on the database action's connection string
# and `cvsvc query` of the two services. A private PostgreSQL (unix socket, fsync off) serves the
# database action; the agent service runs, the heartbeat monitor service is installed.
#
#   bench/self_support.sh [build-dir]     (default build/release; run as root)
# Needs: cmake --build build/release --target self_support_bench cvreg cvsvc cvsvcd notify_test_service
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
build=${1:-build/release}
for program in bench/self_support_bench platform/cvreg platform/cvsvc platform/cvsvcd \
               platform/notify_test_service; do
  [ -x "$build/$program" ] || { echo "build $build/$program first" >&2; exit 1; }
done
source bench/private_postgres.sh
# Unix socket only, in the private folder: no TCP port to find or to clash.
start_private_postgres "" 5432
export CORVANE_ROOT="$dir/root"
mkdir "$CORVANE_ROOT"
cleanup() {
  "$build/platform/cvsvc" shutdown >/dev/null 2>&1 || true
  cleanup_private_postgres
}
trap cleanup EXIT

use_private_odbcinst
connection="driver={PostgreSQL Unicode};server=$dir;port=5432;database=postgres;uid=postgres;"

service=$(realpath "$build/platform/notify_test_service")
cat > "$dir/state.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corvane]
"ImagePath"="\\"$service\\""
"Start"=dword:00000003
"Type"=dword:00000010
"ObjectName"="LocalSystem"

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CorvaneHeartbeatMonitor]
"ImagePath"="\\"$service\\""
"Start"=dword:00000003
"Type"=dword:00000010
"ObjectName"="corvane"

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]
"eula"=dword:00000001
"installdir"="$dir"

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Primary Database]
"Position"=dword:00000000
"ID"=dword:00000000
"type"=dword:00000003
"ODBC_ConnectionString"="$connection"
REG
"$build/platform/cvreg" import "$dir/state.reg" >/dev/null
"$build/platform/cvsvc" start Corvane >/dev/null

SELFSUPPORT_BENCH_CONNECTION="$connection" SELFSUPPORT_BENCH_CVSVC="$build/platform/cvsvc" \
  "$build/bench/self_support_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$dir/out.csv" \
  --benchmark_out_format=csv
# Medians, in milliseconds; the peers' sum is the same work done by hand.
median() { awk -F, -v name="\"$1/" 'index($1, name) == 1 && $1 ~ /_median"$/ {print $3}' "$dir/out.csv"; }
ours=$(median BM_CheckNow); isql=$(median BM_IsqlConnect); cvsvc=$(median BM_CvsvcQueryBoth)
printf 'one Check Now run (12 checks)         %8.2f ms\n' "$ours"
printf 'isql -k (connect, disconnect)         %8.2f ms\n' "$isql"
printf 'cvsvc query of both services          %8.2f ms\n' "$cvsvc"
printf 'Check Now / (isql + cvsvc queries)    %8.2fx\n' "$(awk "BEGIN {print $ours / ($isql + $cvsvc)}")"
