#!/usr/bin/env bash
# End-to-end syslog throughput of cv_network_svc, and of rsyslog on the same load in the same run.
#
#   bench/syslog_throughput.sh [BUILD_DIR]        (default build/release; needs root for rsyslog)
#
# For UDP and TCP and each offered rate (RATES, messages per second, 0 = as fast as the sender
# can), syslog_bench sends COUNT numbered messages to 127.0.0.1. For cv_network_svc the time runs
# from the first send to the last event-500 record stored (polled every 0.1 s); for rsyslog (a
# minimal configuration of its own, writing every message to a file) to the last line written.
# Loss is what was sent and never stored. Everything stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
count=${COUNT:-20000}
rates=${RATES:-"5000 20000 0"}
# A run ends when nothing new was stored for this long.
settle=${SETTLE_SECONDS:-3}

load=$build/bench/syslog_bench
service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
for program in "$load" "$service" "$cvreg"; do
  [[ -x $program ]] || { echo "missing $program: build with scripts/build release" >&2; exit 2; }
done
for tool in sqlite3 rsyslogd ss; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/corvane-syslog-bench-XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

# A port no socket of this machine uses, for both protocols.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! ss -Hlnut "( sport = :$port )" | grep -q .; then echo "$port"; return; fi
  done
}

# wait_for DESCRIPTION COMMAND...: until the command succeeds, at most 20 s.
wait_for() {
  local what=$1; shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  echo "timed out waiting for $what" >&2
  return 1
}

# measure COUNTER: polls COUNTER (a function printing a number) until it reaches $count or stops
# growing for $settle seconds; prints "stored seconds" counted from $t0.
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

ours_count() {
  sqlite3 "file:$CORVANE_ROOT/eventlog/Application.evtlog?mode=ro" \
    "select count(*) from records where event_id = 500" 2>/dev/null || echo 0
}
ours_listening() {
  [[ $(sqlite3 "file:$CORVANE_ROOT/eventlog/Application.evtlog?mode=ro" \
    "select count(*) from records where event_id = 112" 2>/dev/null || echo 0) -ge 2 ]]
}

run_ours() {
  local proto=$1 rate=$2 port hex
  port=$(free_port)
  hex=$(printf '%08x' "$port")
  export CORVANE_ROOT=$work/root-$proto-$rate
  mkdir -p "$CORVANE_ROOT"
  # The demo configuration with the bench's port, every message let through and written.
  sed -e "s/^\"port_udp\"=.*/\"port_udp\"=dword:$hex/" \
      -e "s/^\"port_tcp\"=.*/\"port_tcp\"=dword:$hex/" \
      -e 's/^"syslog_maxmessages"=.*/"syslog_maxmessages"=dword:ffffffff/' \
      -e 's/^"evt_type"=.*/"evt_type"=dword:00000002/' \
      -e 's/^"syslog_level_debug"=.*/"syslog_level_debug"="Information"/' \
      networkservices/demo/cv_network_svc_demo.reg > "$work/bench.reg"
  "$cvreg" import "$work/bench.reg" >/dev/null
  "$service" --nodaemon >"$work/service.out" 2>&1 &
  pid=$!
  wait_for "cv_network_svc to listen on port $port" ours_listening
  t0=$(now)
  "$load" --load "$proto" --port "$port" --count "$count" --rate "$rate" --max-seconds 300 \
    > "$work/load.out" || true
  read -r stored seconds < <(measure ours_count)
  kill -INT "$pid"
  wait "$pid" || true
  pid=
  report cv_network_svc "$proto" "$rate" "$stored" "$seconds"
}

rsyslog_count() { if [[ -f $work/rsyslog/out.log ]]; then wc -l < "$work/rsyslog/out.log"; else echo 0; fi; }

run_rsyslog() {
  local proto=$1 rate=$2 port dir=$work/rsyslog
  port=$(free_port)
  rm -rf "$dir"
  mkdir -p "$dir"
  cat > "$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir")
module(load="im$proto")
input(type="im$proto" port="$port" address="127.0.0.1")
*.* action(type="omfile" file="$dir/out.log")
EOF
  rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/rsyslogd.out" 2>&1 &
  pid=$!
  wait_for "rsyslogd to listen on port $port" \
    bash -c "ss -Hlnu${proto:0:1} '( sport = :$port )' | grep -q ."
  t0=$(now)
  "$load" --load "$proto" --port "$port" --count "$count" --rate "$rate" --max-seconds 300 \
    > "$work/load.out" || true
  read -r stored seconds < <(measure rsyslog_count)
  kill "$pid"
  wait "$pid" || true
  pid=
  report rsyslogd "$proto" "$rate" "$stored" "$seconds"
}

declare -A throughput
report() {
  local who=$1 proto=$2 rate=$3 stored=$4 seconds=$5 perSecond
  perSecond=$(awk -v n="$stored" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  throughput[$who-$proto-$rate]=$perSecond
  printf '%-15s %-4s %8s %8s %8s %9s %10s\n' "$who" "$proto" "${rate/#0/max}" "$count" \
    "$stored" "$((count - stored))" "$perSecond"
}

echo "$count messages per run, offered rates (messages/s): $rates"
printf '%-15s %-4s %8s %8s %8s %9s %10s\n' program proto rate sent stored lost "stored/s"
for proto in udp tcp; do
  for rate in $rates; do
    run_ours "$proto" "$rate"
    run_rsyslog "$proto" "$rate"
  done
done
echo
echo "cv_network_svc / rsyslogd, stored messages per second:"
for proto in udp tcp; do
  for rate in $rates; do
    awk -v a="${throughput[cv_network_svc-$proto-$rate]}" -v b="${throughput[rsyslogd-$proto-$rate]}" \
      -v p="$proto" -v r="${rate/#0/max}" 'BEGIN { printf "%-4s %8s  %.2f\n", p, r, (b > 0 ? a / b : 0) }'
  done
done
