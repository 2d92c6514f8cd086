#!/usr/bin/env bash
# corvane_hb_svc's resident memory among broken peers (bench/broken_peers_bench.cpp: slow and
# lying SNMP agents, two of them with disk names that change at every check, flapping and dead
# hosts, silent SSH hosts, a hanging, trickling and resetting mail server, names under a silent
# name server), this tree beside an earlier commit, both monitoring the same peers at the same
# time, every 10 s, for MINUTES minutes, each as the service under a service manager of its own
# tree and machine root. Prints each one's RSS, its anonymous part (heap and stacks; the rest is
# the program's and libraries' file pages, which the kernel drops and reads again as the page
# cache needs) and its thread count every minute, each the median of a sample every 5 s. Then
# for each, of RSS and its anonymous part: the figures at minutes 5 and 60 and at the end, the
# growth per hour from minute 60 to the end (from the minutes' figures and from the medians of
# ten minutes around minute 60 and of the last ten), the least-squares slopes from minute 20 on
# and from minute 60 on, the mean of each whole hour; the bytes an hour the text log grew by
# from minute 5 on; the cycles, their median and the longest. Memory that levels off shows no growth after the first hour; a leak shows
# the same rate in every hour, so runs shorter than 4 hours tell little.
# Needs root (network namespace, ICMP, ports 22 and 53 inside it).
#
#   bench/heartbeat_memory.sh [MINUTES=240] [BASE_COMMIT=main]
#
# The earlier commit is exported with `git archive` and built (Release) in a temporary folder;
# BASE_TREE=DIR takes a tree already built instead (its build/release must hold the programs
# below). Each side needs its corvane_hb_svc, cvreg and its service manager (cvsvcd, cvsvc).
# Build jobs: CORVANE_JOBS (default 4). A side that does not start is said with what it wrote,
# its manager's query and its output file, before the run's folder is removed.
# MANAGER=0 runs each side with --nodaemon instead of as a service; then MALLOC_*, LD_PRELOAD and
# the like for one side: BEFORE_ENV / AFTER_ENV ("NAME=VALUE ..."). A manager passes its
# services none of its own environment but the locale and zone.
# The mix: DEAD=150 dead hosts, FLAPPING=30 flapping ones, NAMES=20 names under the silent name
# server, SSH=5 silent SSH hosts (SSH_AGENT=1: under the agent check; 0: a TCP check of port
# 22), SNMP=6 of the SNMP agents, and the mail server as a host: 212 hosts. DEAD=300 FLAPPING=10
# NAMES=5 SSH=1 is the mix of the runs before 2026-12-17.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 2 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 1 ]; then whole_number MINUTES "$1"; fi
cd "$(dirname "$0")/.."
minutes=${1:-240}
base=${2:-main}
# What each side runs: the monitor, the tool that imports its configuration, and its manager.
programs=(agentheartbeat/corvane_hb_svc platform/cvreg platform/cvsvcd platform/cvsvc)
if [ -z "${CORVANE_BENCH_IN_NETNS:-}" ]; then
  export CORVANE_JOBS=${CORVANE_JOBS:-4}
  work=$(mktemp -d /tmp/corvane-hbmem-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  base_tree=${BASE_TREE:-}
  if [ -z "$base_tree" ]; then
    base_tree=$work/base
    mkdir -p "$base_tree"
    git archive --format=tar "$base" | tar -x -C "$base_tree"
    (cd "$base_tree" && scripts/build release "${programs[@]##*/}" >/dev/null)
  fi
  for program in "${programs[@]}"; do
    [ -x "$base_tree/build/release/$program" ] ||
      { echo "heartbeat_memory: the earlier tree has no build/release/$program" >&2; exit 1; }
  done
  scripts/build release "${programs[@]##*/}" broken_peers_bench >/dev/null
  ns=cvhbmem$$
  ip netns add "$ns"
  ip netns add "${ns}d"
  trap 'ip netns del "$ns"; ip netns del "${ns}d"; rm -rf "/etc/netns/$ns" "$work"' EXIT
  mkdir -p "/etc/netns/$ns"
  printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' > "/etc/netns/$ns/resolv.conf"
  printf 'hosts: files dns\n' > "/etc/netns/$ns/nsswitch.conf"
  printf '127.0.0.1 localhost\n' > "/etc/netns/$ns/hosts"
  ip netns exec "$ns" ip link set lo up
  # Where the dead hosts are: a router at a fixed hardware address on a link into a second
  # namespace, where nothing has that address, so every packet is taken and none answered.
  ip link add cvdead netns "$ns" type veth peer name cvsink netns "${ns}d"
  ip netns exec "${ns}d" ip link set cvsink up
  ip netns exec "$ns" ip addr add 10.98.0.1/30 dev cvdead
  ip netns exec "$ns" ip link set cvdead up
  ip netns exec "$ns" ip neigh replace 10.98.0.2 lladdr 02:00:00:00:00:02 dev cvdead nud permanent
  ip netns exec "$ns" ip route add 10.99.0.0/16 via 10.98.0.2
  CORVANE_BENCH_IN_NETNS=1 BASE_BIN=$base_tree/build/release WORK=$work \
    ip netns exec "$ns" "$0" "$minutes" "$base"
  exit
fi

pids=()
managers=()
cleanup() {
  for m in "${managers[@]}"; do
    read -r root bin <<< "$m"
    CORVANE_ROOT=$root "$bin/platform/cvsvc" shutdown > /dev/null 2>&1 || true
  done
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The fake SNMP agents keep net-snmp's files under a machine root of their own.
mkdir -p "$WORK/peers-root"
CORVANE_ROOT=$WORK/peers-root "$PWD/build/release/bench/broken_peers_bench" "$WORK/peers.reg" \
  "${DEAD:-150}" "${FLAPPING:-30}" "${NAMES:-20}" "${SSH:-5}" "${SNMP:-6}" "${SSH_AGENT:-1}" \
  > "$WORK/peers.out" 2>&1 &
pids+=($!)
while ! grep -q ready "$WORK/peers.out" 2>/dev/null; do
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$WORK/peers.out" >&2; exit 1; }
  sleep 0.1
done
ssh-keygen -q -t ed25519 -N '' -f "$WORK/id"

# not_started SIDE ROOT BIN: says why the side's service did not start (what its commands wrote,
# its manager's query, its output file) and ends the run.
not_started() {
  local side=$1 root=$2 bin=$3
  echo "heartbeat_memory: the $side service did not start ($bin):" >&2
  sed 's/^/  /' "$WORK/$side.out" >&2
  echo "its manager's query:" >&2
  CORVANE_ROOT=$root "$bin/platform/cvsvc" query CorvaneHeartbeatMonitor 2>&1 | sed 's/^/  /' >&2
  for output in "$root"/services/output/*.log; do
    [ -s "$output" ] || continue
    echo "its output file $output ends:" >&2
    tail -n 20 "$output" | sed 's/^/  /' >&2
  done
  exit 1
}

declare -A pid
for side in before after; do
  bin=$PWD/build/release
  side_env=${AFTER_ENV:-}
  [ "$side" = before ] && bin=$BASE_BIN && side_env=${BEFORE_ENV:-}
  root=$WORK/root-$side
  mkdir -p "$root/corvane/secure"
  cp "$WORK/id" "$root/corvane/secure/hb_id_ed25519"
  chmod 600 "$root/corvane/secure/hb_id_ed25519"
  CORVANE_ROOT=$root "$bin/platform/cvreg" import "$WORK/peers.reg" >/dev/null
  if [ "${MANAGER:-1}" = 1 ]; then
    # The program's own tree's manager (the one beside it in the build), started on demand for
    # this root; shut down by the clean-up from here on.
    managers+=("$root $bin")
    if ! CORVANE_ROOT=$root "$bin/agentheartbeat/corvane_hb_svc" /install > "$WORK/$side.out" 2>&1 ||
      ! CORVANE_ROOT=$root "$bin/agentheartbeat/corvane_hb_svc" /start >> "$WORK/$side.out" 2>&1; then
      not_started "$side" "$root" "$bin"
    fi
    pid[$side]=$(CORVANE_ROOT=$root "$bin/platform/cvsvc" query CorvaneHeartbeatMonitor |
      awk '$1 == "Process:" { print $2 }')
    [ "${pid[$side]:-0}" -gt 0 ] || not_started "$side" "$root" "$bin"
  else
    # shellcheck disable=SC2086 # the side's settings are words
    env CORVANE_ROOT="$root" $side_env "$bin/agentheartbeat/corvane_hb_svc" --nodaemon \
      > "$WORK/$side.out" 2>&1 &
    pid[$side]=$!
    pids+=($!)
  fi
done

field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status" 2>/dev/null || echo 0; }
echo "machine: $(uname -n), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); before: ${BASE_TREE:-$base}"
echo "processes: before ${pid[before]}, after ${pid[after]}$([ "${MANAGER:-1}" = 1 ] && echo ', each a service')"
printf '%6s %14s %8s %8s %14s %8s %8s\n' minute "before RSS MB" anon threads "after RSS MB" anon \
  threads
log_bytes() { cat "$WORK/root-$1"/corvane/logs/corvane_hb_svc*.log 2>/dev/null | wc -c; }
declare -A samples anon log5 minuteRss minuteAnon minuteThreads
# middle WORDS...: the median of the numbers.
middle() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
start=$(date +%s)
for ((minute = 1; minute <= minutes; ++minute)); do
  # A sample every 5 s; the minute's figure is their median, so that it does not follow the
  # workers that happen to run (each with its stack) at one moment of a cycle.
  for side in before after; do minuteRss[$side]="" minuteAnon[$side]="" minuteThreads[$side]=""; done
  while (($(date +%s) < start + minute * 60)); do
    for side in before after; do
      p=${pid[$side]}
      if ! kill -0 "$p" 2>/dev/null; then
        echo "the $side program ended:" >&2
        tail "$WORK/$side.out" "$WORK/root-$side"/services/output/*.log 2>/dev/null >&2
        exit 1
      fi
      minuteRss[$side]+="$(field VmRSS "$p") "
      minuteAnon[$side]+="$(field RssAnon "$p") "
      minuteThreads[$side]+="$(field Threads "$p") "
    done
    sleep 5
  done
  row=$(printf '%6d' "$minute")
  for side in before after; do
    # shellcheck disable=SC2086 # the minute's samples, as words
    rss=$(middle ${minuteRss[$side]})
    # shellcheck disable=SC2086
    private=$(middle ${minuteAnon[$side]})
    # shellcheck disable=SC2086
    row+=$(printf ' %14.1f %8.1f %8s' "$(echo "$rss / 1024" | bc -l)" "$(echo "$private / 1024" | bc -l)" \
      "$(middle ${minuteThreads[$side]})")
    samples[$side]+="$rss "
    anon[$side]+="$private "
    ((minute == 5)) && log5[$side]=$(log_bytes "$side")
  done
  echo "$row"
done
# summary SIDE WHAT KB...: the figures of one side's samples of WHAT, one a minute.
summary() {
  local side=$1 what=$2
  shift 2
  printf '%s\n' "$@" | awk -v s="$side" -v w="$what" -v m="$minutes" '
    { kb[NR] = $1 }
    function median(from, to,   n, i, j, t, v) {
      n = 0
      for (i = from; i <= to; ++i) if (i >= 1 && i <= m) v[++n] = kb[i]
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    # The least-squares slope of the minutes from..to, in MB an hour.
    function slope(from, to,   n, i, sx, sy, sxx, sxy) {
      n = 0; sx = 0; sy = 0; sxx = 0; sxy = 0
      for (i = from; i <= to; ++i) { ++n; sx += i; sy += kb[i]; sxx += i * i; sxy += i * kb[i] }
      return (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60 / 1024
    }
    END {
      if (m < 5) exit
      printf "%s: %s at minute 5 %.1f MB", s, w, kb[5] / 1024
      if (m >= 60) printf ", at minute 60 %.1f MB", kb[60] / 1024
      printf ", at minute %d %.1f MB; minute %d over minute 5: %.2f\n", m, kb[m] / 1024, m, kb[m] / kb[5]
      if (m >= 30) {
        printf "%s: %s slope from minute 20 to %d (least squares): %+.2f MB per hour\n", s, w, m,
          slope(20, m)
      }
      if (m >= 90) {
        printf "%s: %s slope from minute 60 to %d (least squares): %+.2f MB per hour\n", s, w, m,
          slope(60, m)
      }
      if (m >= 120) {
        printf "%s: %s mean of each hour:", s, w
        for (h = 0; (h + 1) * 60 <= m; ++h) {
          sum = 0
          for (i = h * 60 + 1; i <= (h + 1) * 60; ++i) sum += kb[i]
          printf " %.2f", sum / 60 / 1024
        }
        printf " MB\n"
      }
      if (m < 70) exit
      hours = (m - 60) / 60
      printf "%s: %s growth from minute 60 to %d: %+.2f MB per hour (samples), %+.2f MB per hour (medians of minutes 55-64 and %d-%d: %.1f and %.1f MB)\n",
        s, w, m, (kb[m] - kb[60]) / 1024 / hours, (median(m - 9, m) - median(55, 64)) / 1024 / ((m - 4.5 - 59.5) / 60),
        m - 9, m, median(55, 64) / 1024, median(m - 9, m) / 1024
    }'
}
for side in before after; do
  # shellcheck disable=SC2086 # one sample (KB) per minute, as words
  summary "$side" RSS ${samples[$side]}
  # shellcheck disable=SC2086
  summary "$side" "anonymous RSS" ${anon[$side]}
done
if ((minutes > 5)); then
  for side in before after; do
    echo "$side: text log $(echo "($(log_bytes "$side") - ${log5[$side]}) * 60 / ($minutes - 5) / 1000000" |
      bc -l | xargs printf '%.1f') MB an hour from minute 5"
  done
fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
# The cycles from the text log: each from its start line to its end line.
for side in before after; do
  cat "$WORK/root-$side"/corvane/logs/corvane_hb_svc*.log 2>/dev/null | tr -d '\r' | awk -v s="$side" '
    function seconds(t,   f) { split(t, f, ":"); return f[1] * 3600 + f[2] * 60 + f[3] }
    /mainService: Monitoring Cycle Start/ { start = seconds(substr($2, 1, 8)) }
    /mainService: Monitoring Cycle End/ && start != "" {
      d = seconds(substr($2, 1, 8)) - start
      if (d < 0) d += 86400
      t[++n] = d; total += d; start = ""
    }
    END {
      if (n == 0) { print s ": no cycle in the text log"; exit }
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && t[j - 1] > t[j]; --j) { x = t[j]; t[j] = t[j - 1]; t[j - 1] = x }
      p = int(n * 0.99 + 0.5)
      if (p < 1) p = 1
      printf "%s: %d cycles, median %d s, 99th percentile %d s, longest %d s\n", s, n, t[int((n + 1) / 2)],
        t[p], t[n]
    }'
done
