#!/usr/bin/env bash
# The stop of cv_network_svc while a reader holds the event log, against the number of messages
# it received during the hold.
#
#   bench/held_log_stop.sh [BUILD_DIR]        (default build/release)
#
# For each COUNTS (default "10000 100000"): start cv_network_svc on the demo configuration, hold
# the event log's write lock (a second process in BEGIN IMMEDIATE), send COUNT numbered messages
# over one TCP connection at the maximum rate, wait until the service has read them all (its end
# of the connection is closed), then SIGINT it and time the stop until the process has ended.
# Prints the stop time, the exit status and how many messages the buffer files hold afterwards.
# With BEFORE_BUILD (a build of the code before a change) its cv_network_svc runs the same load
# beside, as "before". REPEATS (default 3) runs of each; everything stays on loopback.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
source bench/throughput_common.sh

build=${1:-build/release}
counts=${COUNTS:-"10000 100000"}
repeats=${REPEATS:-3}
before=${BEFORE_BUILD:-}

bench=$build/bench/syslog_bench
service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
require_programs "$bench" "$service" "$cvreg" "$build/platform/cveventlog"
if [[ -n $before ]]; then require_programs "$before/networkservices/cv_network_svc"; fi
require_tools ss python3
stop_signal=KILL
make_work held-log-stop
trap 'release_hold; remove_work' EXIT

# run PROGRAM COUNT: writes "stop_seconds exit_status messages_in_buffer_files read_all" to
# $work/result.
run() {
  local program=$1 count=$2 port started ended status=0
  port=$(free_port)
  start_ours "$port" "$program"
  hold_log
  "$bench" --load tcp --port "$port" --count "$count" --rate 0 --max-seconds 30 >/dev/null || true
  # A full queue (100,000 syslog messages) stops reading: the run then stops it with what it took.
  local read_all=yes
  wait_for "cv_network_svc to read every message" \
    bash -c "! ss -Hnt '( sport = :$port )' | grep -q ." 2>/dev/null || read_all=no
  started=$(now)
  kill -INT "$pid"
  wait "$pid" || status=$?
  ended=$(now)
  pid=
  release_hold
  local buffered
  buffered=$(cat "$CORVANE_ROOT"/corvane/temp/cv_networkservices_backup_*.xml 2>/dev/null |
    grep -c '<message>' || true)
  printf '%.2f %d %d %s\n' "$(echo "$ended - $started" | bc -l)" "$status" "$buffered" \
    "$read_all" >"$work/result"
}

echo "stop of cv_network_svc under a held event log; $repeats runs each"
printf '%-10s %-8s %-10s %-6s %-16s %s\n' who count stop_s exit in_buffer_files all_read
for count in $counts; do
  for ((round = 0; round < repeats; round++)); do
    run "$service" "$count"
    read -r seconds status buffered read_all <"$work/result"
    printf '%-10s %-8s %-10s %-6s %-16s %s\n' ours "$count" "$seconds" "$status" "$buffered" "$read_all"
    if [[ -n $before ]]; then
      run "$before/networkservices/cv_network_svc" "$count"
      read -r seconds status buffered read_all <"$work/result"
      printf '%-10s %-8s %-10s %-6s %-16s %s\n' before "$count" "$seconds" "$status" "$buffered" \
        "$read_all"
    fi
  done
done
