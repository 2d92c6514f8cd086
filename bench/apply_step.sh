#!/usr/bin/env bash
# Times the wizard's apply step on the database path (database, logins, schema, version row) on
# a private PostgreSQL server over loopback TCP, beside psql -f of the same statements, and
# prints the ratio.
#
#   bench/apply_step.sh [build-dir]     (default build/release; run as root)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench="$build/bench/apply_step_bench"
[ -x "$bench" ] || { echo "build $bench first (scripts/build release apply_step_bench)" >&2; exit 1; }
source bench/private_postgres.sh
port=$(free_tcp_port)
start_private_postgres 127.0.0.1 "$port"

mkdir -p "$dir/root" "$dir/install/resources"
cp database/tests/data/schema.xml "$dir/install/"
cp configassistant/tests/data/install/resources/cv_database_consolidation.reg "$dir/install/resources/"
export CORVANE_ROOT="$dir/root" CORVANE_BENCH_PG_PORT="$port" CORVANE_BENCH_PG_PASSWORD="$password"
export CORVANE_BENCH_INSTALL="$dir/install" PGPASSWORD="$password"
"$bench" --benchmark_format=json --benchmark_out="$dir/result.json" >/dev/null
python3 - "$dir/result.json" "$dir/root/apply_statements.sql" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
wizard = runs["BM_WizardApply"]["real_time"]
psql = runs["BM_PsqlScript"]["real_time"]
statements = sum(1 for line in open(sys.argv[2]) if line.rstrip().endswith(";"))
print(f"apply step: {wizard:.1f} ms, psql -f of the same {statements} statements: {psql:.1f} ms, "
      f"ratio wizard/psql: {wizard / psql:.2f}")
PY
