#!/usr/bin/env bash
# End-to-end syslog figures of cv_network_svc, and of rsyslogd on the same load in the same run.
#
#   bench/syslog_throughput.sh [BUILD_DIR]        (default build/release; needs root for rsyslog)
#
# First the sender alone: syslog_bench --load into syslog_bench --sink (a receiver that only
# counts), over 1 and 4 connections, so that the peer figures below are the receivers' and not
# the sender's.
#
# For UDP and TCP and each paced rate (RATES, messages per second), syslog_bench --load sends
# PACED_SECONDS worth of numbered messages (at least 20,000) to 127.0.0.1, each carrying its send
# time. At the maximum rate it sends MAX_COUNT over 1 and over 4 connections (sockets for UDP),
# cv_network_svc and rsyslogd taking turns REPEATS times; the median of the runs' ratios and their
# spread follow. CPU per message is the daemon's whole user and system time over the messages it
# stored (start-up included). A watcher
# (syslog_bench --watch, every millisecond) follows what is stored: event-500 records in the event
# store for cv_network_svc, lines of a file for rsyslogd (a minimal configuration of the script's
# own: imudp or imtcp, omfile). A message counts as stored when the output first reached it (a
# thread of the watcher looks every 200 us at the newest record number or the file's length),
# however long the watcher then takes to read it. Stored/s runs from the first send to the last
# message stored; the delay of each message from its send to its record gives p50 and p99. Loss is what
# was sent and never stored. Peak RSS is the daemon's VmHWM, "after" its VmRSS once everything
# is stored (after AFTER_SECONDS more for the burst, which gives freed memory time to go back).
# The event store keeps 20 MiB of records and drops the oldest beyond: records it dropped
# before the watcher, descheduled on a busy machine, read them count as stored ("unread").
#
# Splitting traffic: SOCKETS_COUNT datagrams (default 2,000,000) at SOCKETS_RATE a second, from
# one socket and from SOCKETS_IN_TURN sockets in turn (default 1,000; each datagram on the next
# socket), to cv_network_svc (and the build before, when given) and rsyslogd: what each stored,
# and stored from many sockets over stored from one. A receiver whose cost per datagram grows
# with the sender's sockets falls behind and the socket drops the rest.
#
# Lone messages: LONE_COUNT messages (default 20) at LONE_RATE a second (default 2), each alone
# in the receiver, over UDP and TCP: the delay from a lone message's send to its record (p50 and
# p99), ours beside rsyslogd's and their ratio. A receiver that keeps a lone message back until
# more arrive, or until a long timer, shows here.
#
# Then a burst of BURST_COUNT messages over TCP at the maximum rate (peak and after-drain RSS),
# and a kill -9 of each daemon in the middle of a 5,000 messages/s TCP load (messages lost: sent
# before the kill and never stored). Everything stays on loopback.
#
# SECTIONS (default "sender paced lone max sockets burst kill") picks the parts above and PROTOCOLS (default
# "udp tcp") the protocols of the paced and maximum-rate parts. With BEFORE_REVISION (a git
# revision of the code before a change, e.g. main), the script builds that revision in Release
# from a git worktree of its own (in its temporary folder, removed at the end); BEFORE_BUILD
# names such a build made already. The maximum-rate part then runs that cv_network_svc too, as
# "before", taking turns with the other two, and prints its ratios beside, and this build's
# stored/s over the one before.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
source bench/throughput_common.sh

build=${1:-build/release}
rates=${RATES:-"5000 20000 100000"}
paced_seconds=${PACED_SECONDS:-4}
max_count=${MAX_COUNT:-300000}
repeats=${REPEATS:-5}
connection_counts=${CONNECTIONS:-"1 4"}
burst_count=${BURST_COUNT:-1000000}
after_seconds=${AFTER_SECONDS:-7}
# A run ends when nothing new was stored for this long.
settle=${SETTLE_SECONDS:-3}
sections=${SECTIONS:-"sender paced lone max sockets burst kill"}
lone_count=${LONE_COUNT:-20}
lone_rate=${LONE_RATE:-2}
sockets_count=${SOCKETS_COUNT:-2000000}
sockets_rate=${SOCKETS_RATE:-250000}
sockets_in_turn=${SOCKETS_IN_TURN:-1000}
protocols=${PROTOCOLS:-"udp tcp"}
before=${BEFORE_BUILD:-}
before_revision=${BEFORE_REVISION:-}

bench=$build/bench/syslog_bench
service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
require_programs "$bench" "$service" "$cvreg" "$build/platform/cveventlog"
# has_section NAME: whether SECTIONS names it.
has_section() { [[ " $sections " == *" $1 "* ]]; }
require_tools rsyslogd ss
stop_signal=KILL
make_work syslog-bench
if [[ -n $before_revision ]]; then build_before "$before_revision" cv_network_svc; fi
if [[ -n $before ]]; then require_programs "$before/networkservices/cv_network_svc"; fi

# Resident memory of $pid in MiB: peak (VmHWM) or now (VmRSS).
rss() { awk -v f="$1:" '$1 == f { printf "%.0f", $2 / 1024 }' "/proc/$pid/status"; }
# User and system CPU seconds $pid has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' \
    "/proc/$pid/stat"
}

start_rsyslog() {
  local proto=$1 port=$2 dir=$work/rsyslog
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
  target=(--watch file --path "$dir/out.log")
}

# cv_network_svc stops at SIGINT as at a console's Ctrl-C; rsyslogd at SIGTERM.
stop_daemon() {
  if [[ $1 != rsyslogd ]]; then kill -INT "$pid"; else kill -TERM "$pid"; fi
  wait "$pid" || true
  pid=
}

declare -A stored_rate stored_count lost p50 p99 peak cpu_us
# run WHO PROTO RATE COUNT [CONNECTIONS [AFTER_SECONDS [KEY [SOCKETS_IN_TURN]]]]
run() {
  local who=$1 proto=$2 rate=$3 count=$4 connections=${5:-1} wait_after=${6:-0} port sent out
  local in_turn=${8:-0} perSecond spread=(--connections "$connections")
  if (( in_turn > 0 )); then spread=(--sockets-in-turn "$in_turn"); connections=${in_turn}s; fi
  port=$(free_port)
  case $who in
    cv_network_svc) start_ours "$port" ;;
    before) start_ours "$port" "$before/networkservices/cv_network_svc" ;;
    *) start_rsyslog "$proto" "$port" ;;
  esac
  "$bench" "${target[@]}" --count "$count" --settle "$settle" > "$work/watch.out" &
  local watcher=$!
  "$bench" --load "$proto" --port "$port" --count "$count" --rate "$rate" --max-seconds 300 \
    "${spread[@]}" > "$work/load.out" || true
  wait "$watcher"
  sent=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' "$work/load.out")
  out=$(cat "$work/watch.out")
  local n first last p50v p99v unread
  n=$(sed -n 's/^stored=\([0-9]*\).*/\1/p' <<<"$out")
  first=$(sed -n 's/.*first_send=\([0-9]*\).*/\1/p' <<<"$out")
  last=$(sed -n 's/.*last_stored=\([0-9]*\).*/\1/p' <<<"$out")
  p50v=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  p99v=$(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  unread=$(sed -n 's/.*unread=\([0-9]*\).*/\1/p' <<<"$out")
  perSecond=$(per_second "$n" "$(awk -v a="$first" -v b="$last" 'BEGIN { print (b - a) / 1e9 }')")
  local hwm now cpu
  hwm=$(rss VmHWM)
  cpu=$(cpu_seconds)
  if (( wait_after > 0 )); then sleep "$wait_after"; fi
  now=$(rss VmRSS)
  stop_daemon "$who"
  local key=${7:-$who-$proto-$rate}
  stored_rate[$key]=$perSecond
  stored_count[$key]=$n
  lost[$key]=$((sent - n))
  p50[$key]=$p50v
  p99[$key]=$p99v
  peak[$key]=$hwm
  cpu_us[$key]=$(awk -v c="$cpu" -v n="$n" 'BEGIN { printf "%.2f", (n > 0 ? c * 1e6 / n : 0) }')
  printf '%-15s %-4s %7s %5s %8s %8s %7s %9s %8s %8s %6s %6s %6s %6s\n' "$who" "$proto" \
    "${rate/#0/max}" "$connections" "$sent" "$n" "$((sent - n))" "$perSecond" "$p50v" "$p99v" \
    "${cpu_us[$key]}" "$hwm" "$now" "${unread:--}"
}

header() {
  printf '%-15s %-4s %7s %5s %8s %8s %7s %9s %8s %8s %6s %6s %6s %6s\n' program proto rate cn \
    sent stored lost "stored/s" "p50 ms" "p99 ms" "cpu us" "peak" "after" "unread"
}

# median_spread VALUES...: "median (lowest-highest)" of the numbers.
median_spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)
    printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}

if has_section sender; then
  echo "the sender alone, at the maximum rate into a receiver that only counts ($max_count messages)"
  printf '%-4s %2s %9s %9s\n' proto cn received "msgs/s"
  for proto in $protocols; do
    for connections in $connection_counts; do
      port=$(free_port)
      "$bench" --sink "$proto" --port "$port" --count "$max_count" > "$work/sink.out" &
      sink=$!
      if [[ $proto == tcp ]]; then
        wait_for "the sink to listen" bash -c "ss -Hlnt '( sport = :$port )' | grep -q ."
      else
        wait_for "the sink to listen" bash -c "ss -Hlnu '( sport = :$port )' | grep -q ."
      fi
      "$bench" --load "$proto" --port "$port" --count "$max_count" --rate 0 --max-seconds 300 \
        --connections "$connections" > "$work/load.out" || true
      wait "$sink"
      received=$(sed -n 's/^received=\([0-9]*\).*/\1/p' "$work/sink.out")
      seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$work/sink.out")
      printf '%-4s %2s %9s %9s\n' "$proto" "$connections" "$received" \
        "$(per_second "$received" "$seconds")"
    done
  done
  echo
fi

if has_section paced; then
  echo "offered rates (messages/s): $rates; ${paced_seconds} s per paced run, $max_count at max rate"
  echo "RSS in MiB: peak (VmHWM) and after the run (VmRSS)"
  header
  for proto in $protocols; do
    for rate in $rates; do
      count=$((rate * paced_seconds))
      (( count < 20000 )) && count=20000
      run cv_network_svc "$proto" "$rate" "$count"
      run rsyslogd "$proto" "$rate" "$count"
    done
  done
  echo
  echo "cv_network_svc / rsyslogd, stored messages per second:"
  print_ratios stored_rate cv_network_svc rsyslogd "$protocols" "$rates"
  echo
fi

if has_section lone; then
  echo "lone messages: $lone_count at $lone_rate a second, each alone in the receiver"
  header
  for proto in $protocols; do
    run cv_network_svc "$proto" "$lone_rate" "$lone_count" 1 0 "lone-ours-$proto"
    run rsyslogd "$proto" "$lone_rate" "$lone_count" 1 0 "lone-rsyslogd-$proto"
    printf '%s: p50 delay of a lone message, cv_network_svc / rsyslogd: %s\n' "$proto" \
      "$(awk -v a="${p50[lone-ours-$proto]}" -v b="${p50[lone-rsyslogd-$proto]}" \
        'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
  done
  echo
fi

if has_section max; then
  daemons="cv_network_svc${before:+ before} rsyslogd"
  echo "maximum rate, $max_count messages, $daemons taking turns $repeats times"
  header
  declare -A ratios ratios_before ratios_over_before cpu_ours cpu_before cpu_peer
  for proto in $protocols; do
    for connections in $connection_counts; do
      for ((round = 1; round <= repeats; round++)); do
        group=$proto-$connections
        # The daemons take turns in an order that moves on each round: the one that runs right
        # after rsyslogd meets the write-back of its output file and runs up to a sixth slower
        # (the same build twice gave 0.85 to 0.92 when one always went first).
        order=(cv_network_svc)
        if [[ -n $before ]]; then order+=(before); fi
        order+=(rsyslogd)
        first=$(((round - 1) % ${#order[@]}))
        order=("${order[@]:first}" "${order[@]:0:first}")
        for who in "${order[@]}"; do
          case $who in
            cv_network_svc)
              run cv_network_svc "$proto" 0 "$max_count" "$connections" 0 "ours-$group-$round" ;;
            before) run before "$proto" 0 "$max_count" "$connections" 0 "before-$group-$round" ;;
            *) run rsyslogd "$proto" 0 "$max_count" "$connections" 0 "peer-$group-$round" ;;
          esac
        done
        ratios[$group]+=" $(awk -v a="${stored_rate[ours-$group-$round]}" \
          -v b="${stored_rate[peer-$group-$round]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
        cpu_ours[$group]+=" ${cpu_us[ours-$group-$round]}"
        cpu_peer[$group]+=" ${cpu_us[peer-$group-$round]}"
        if [[ -n $before ]]; then
          ratios_before[$group]+=" $(awk -v a="${stored_rate[before-$group-$round]}" \
            -v b="${stored_rate[peer-$group-$round]}" \
            'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
          cpu_before[$group]+=" ${cpu_us[before-$group-$round]}"
          ratios_over_before[$group]+=" $(awk -v a="${stored_rate[ours-$group-$round]}" \
            -v b="${stored_rate[before-$group-$round]}" \
            'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
        fi
      done
    done
  done
  echo
  echo "maximum rate, cv_network_svc / rsyslogd stored/s, and CPU us per stored message:"
  echo "median (lowest-highest) of $repeats runs"
  printf '%-6s %-4s %2s  %-20s %-20s %-20s\n' build proto cn ratio "cpu us ours" "cpu us rsyslogd"
  for proto in $protocols; do
    for connections in $connection_counts; do
      group=$proto-$connections
      # shellcheck disable=SC2086 # the lists split into their numbers
      printf '%-6s %-4s %2s  %-20s %-20s %-20s\n' this "$proto" "$connections" \
        "$(median_spread ${ratios[$group]})" "$(median_spread ${cpu_ours[$group]})" \
        "$(median_spread ${cpu_peer[$group]})"
      if [[ -n $before ]]; then
        # shellcheck disable=SC2086
        printf '%-6s %-4s %2s  %-20s %-20s %-20s\n' before "$proto" "$connections" \
          "$(median_spread ${ratios_before[$group]})" "$(median_spread ${cpu_before[$group]})" \
          "$(median_spread ${cpu_peer[$group]})"
      fi
    done
  done
  if [[ -n $before ]]; then
    echo
    echo "maximum rate, this build / the build before, stored/s: median (lowest-highest)"
    printf '%-4s %2s  %-20s\n' proto cn "this / before"
    for proto in $protocols; do
      for connections in $connection_counts; do
        # shellcheck disable=SC2086
        printf '%-4s %2s  %-20s\n' "$proto" "$connections" \
          "$(median_spread ${ratios_over_before[$proto-$connections]})"
      done
    done
  fi
  echo
fi

if has_section sockets; then
  daemons=(cv_network_svc)
  if [[ -n $before ]]; then daemons+=(before); fi
  daemons+=(rsyslogd)
  echo "UDP at $sockets_rate/s: $sockets_count datagrams from one socket and from" \
    "$sockets_in_turn sockets in turn (cn ${sockets_in_turn}s)"
  header
  for who in "${daemons[@]}"; do
    run "$who" udp "$sockets_rate" "$sockets_count" 1 0 "$who-one"
    run "$who" udp "$sockets_rate" "$sockets_count" 1 0 "$who-many" "$sockets_in_turn"
  done
  echo
  echo "stored from $sockets_in_turn sockets in turn / stored from one socket:"
  for who in "${daemons[@]}"; do
    awk -v w="$who" -v a="${stored_count[$who-many]:-0}" -v b="${stored_count[$who-one]:-0}" \
      'BEGIN { printf "%-15s %8d / %8d = %.3f\n", w, a, b, (b > 0 ? a / b : 0) }'
  done
  echo
fi

if has_section burst; then
  echo "burst of $burst_count messages over TCP at the maximum rate (after: ${after_seconds} s later)"
  header
  run cv_network_svc tcp 0 "$burst_count" 1 "$after_seconds"
  run rsyslogd tcp 0 "$burst_count" 1 "$after_seconds"
  echo
fi

kill_run() {
  local who=$1 port stored sent
  port=$(free_port)
  if [[ $who == cv_network_svc ]]; then start_ours "$port"; else start_rsyslog tcp "$port"; fi
  "$bench" --load tcp --port "$port" --count 50000 --rate 5000 --max-seconds 60 \
    > "$work/load.out" 2>/dev/null &
  local load=$!
  sleep 3
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  wait "$load" || true
  sent=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' "$work/load.out")
  if [[ $who == cv_network_svc ]]; then
    stored=$(events 500)
  else
    stored=$(grep -c ' t=' "$work/rsyslog/out.log" || true)
  fi
  printf '%-15s %8s %8s %7s\n' "$who" "$sent" "$stored" "$((sent - stored))"
}
if has_section kill; then
  echo "kill -9 in the middle of a 5,000 messages/s TCP load"
  printf '%-15s %8s %8s %7s\n' program sent stored lost
  kill_run cv_network_svc
  kill_run rsyslogd
fi
