#!/usr/bin/env bash
# Times the wizard's database connection test (the PostgreSQL page's Next) against isql -k with
# the same connection string, on a private PostgreSQL server over loopback TCP, and prints the
# ratio.
#
#   bench/wizard_connection.sh [build-dir]     (default build/release; run as root)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench="$build/bench/wizard_connection_bench"
[ -x "$bench" ] || { echo "build $bench first (scripts/build release wizard_connection_bench)" >&2; exit 1; }
source bench/private_postgres.sh
port=$(free_tcp_port)
start_private_postgres 127.0.0.1 "$port"

mkdir -p "$dir/root"
use_private_odbcinst
export CORVANE_ROOT="$dir/root"
export CORVANE_BENCH_CONNECTION="driver={PostgreSQL Unicode};server=127.0.0.1;port=$port;database=postgres;uid=postgres;pwd=$password;"
"$bench" --benchmark_format=json --benchmark_out="$dir/result.json" >/dev/null
python3 - "$dir/result.json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
wizard = runs["BM_WizardConnectionTest/min_time:2.000"]["real_time"]
isql = runs["BM_IsqlConnect/min_time:2.000"]["real_time"]
print(f"wizard connection test: {wizard:.2f} ms, isql -k: {isql:.2f} ms, ratio wizard/isql: {wizard / isql:.2f}")
PY
