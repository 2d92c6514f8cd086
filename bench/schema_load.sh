#!/usr/bin/env bash
# Times the schema loader on a private PostgreSQL server: the full load of the sample schema
# into an empty database, the re-run that finds everything in place, and, as the reference,
# psql -f of the same DDL (the statements of the first run) into another empty database.
#
#   bench/schema_load.sh [build-dir] [runs]     (default build/release, 5 runs; run as root)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 2 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 2 ]; then whole_number RUNS "$2"; fi
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
tool="$build/database/cvschema"
schema=database/tests/data/schema.xml
[ -x "$tool" ] || { echo "build $tool first (cmake --build $build --target cvschema)" >&2; exit 1; }
# Unix socket only, in the private folder: no TCP port to find or to clash.
port=5432
source bench/private_postgres.sh
start_private_postgres '' "$port"

psql_db() { psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres "$@"; }
psql_db -d postgres -c "CREATE ROLE corvane_svc LOGIN; CREATE ROLE corvane_web LOGIN" >/dev/null
prepare() {
  psql_db -d postgres -c "CREATE DATABASE $1" >/dev/null
  psql_db -d "$1" -c "CREATE EXTENSION citext; CREATE SCHEMA corvane;
    GRANT USAGE ON SCHEMA corvane TO corvane_svc; GRANT USAGE ON SCHEMA corvane TO corvane_web" \
    >/dev/null
}
now() { date +%s.%N; }
export ODBCSYSINI="$dir"
driver=$(ls /usr/lib/*/odbc/psqlodbcw.so | head -1)
printf '[PostgreSQL Unicode]\nDriver=%s\n' "$driver" > "$dir/odbcinst.ini"

full=(); rerun=(); reference=()
for i in $(seq 1 "$runs"); do
  prepare "load_$i"; prepare "ref_$i"
  export CVSCHEMA_CONNECTION="driver={PostgreSQL Unicode};server=$dir;port=$port;database=load_$i;uid=postgres;"
  t0=$(now); "$tool" "$schema" corvane. "$dir/ddl_$i.sql" >/dev/null; t1=$(now)
  "$tool" "$schema" corvane. >/dev/null; t2=$(now)
  # The first run's statements, as one script; psql stops at the first error.
  sed 's/$/;/' "$dir/ddl_$i.sql" > "$dir/ref_$i.sql"
  t3=$(now); psql_db -d "ref_$i" -f "$dir/ref_$i.sql" >/dev/null; t4=$(now)
  full+=("$(awk "BEGIN {print $t1 - $t0}")"); rerun+=("$(awk "BEGIN {print $t2 - $t1}")")
  reference+=("$(awk "BEGIN {print $t4 - $t3}")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
statements=$(wc -l < "$dir/ddl_1.sql")
f=$(median "${full[@]}"); r=$(median "${rerun[@]}"); p=$(median "${reference[@]}")
printf 'schema: %s (%s statements), %s runs, medians:\n' "$schema" "$statements" "$runs"
printf '  full load (cvschema)     %.3f s\n' "$f"
printf '  no-op re-run (cvschema)  %.3f s\n' "$r"
printf '  psql -f of the same DDL  %.3f s\n' "$p"
printf '  full load / psql -f      %.2fx\n' "$(awk "BEGIN {print $f / $p}")"
