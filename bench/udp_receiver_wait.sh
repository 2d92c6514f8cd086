#!/usr/bin/env bash
# The UDP receiver beside a host table full of idle UDP sockets, and its cost when a sender
# splits its traffic over 1,000 sockets, for this build and the code before, in the same run.
#
#   bench/udp_receiver_wait.sh [BUILD_DIR]     (default build/release; as root)
#
# Runs in a network namespace of its own (unshare -n). For each build (this one, and the code
# before when BEFORE_REVISION or BEFORE_BUILD is given), taking turns, REPEATS times,
# udp_receiver_bench --receive reads a paced load of RATE datagrams a second for RUN_SECONDS
# (every datagram's sender asked, as the syslog receiver asks), from one kept socket and from
# SENDER_SOCKETS in turn, beside each count of IDLE_COUNTS idle UDP sockets. The idle sockets
# are held by processes of udp_receiver_bench --idle, each in a network namespace of its own
# made inside the bench's (the kernel's table of UDP sockets is one for every namespace), made
# for the accounts IDLE_UIDS in turn. A flood row adds a socket of nobody's sending
# FLOOD_BYTES-byte datagrams at FLOOD_RATE a second beside the kept socket. Each line gives
# what was handed on and dropped, the longest time the receive thread was away from its socket
# while datagrams came, the delay from send to hand-on, how many of the kept socket's datagrams
# counted for "local uid unknown", and the receiver's CPU time per datagram; the summary gives
# each row's medians and their ratios to the code before's, in the same row and with no idle
# socket. Then, unless MAX_COUNT is 0, MAX_COUNT datagrams as fast as the sender can, from one
# socket and from SPLIT_SOCKETS sockets in turn: handed on per second, and many over one.
#
# The same rows follow for the trap receiver (udp_receiver_bench --receive-traps: SnmpManager, its
# flood limit asking every trap's sender; SNMPv2c traps as the load), for this build and the
# code before; and unless RSYSLOG is 0 the syslog rows but the flood's run rsyslogd too (imudp on a loopback port
# of the bench's namespace, under a configuration of its own in the temporary folder, started
# before and stopped after each run): it names no account, so its "unknown" is "-", and its delay
# runs to its reception stamp (%timegenerated%), not to its write. TRAPS=0 leaves the trap rows
# out. Each line ends with the load average when it was taken.
#
# BEFORE_REVISION (e.g. 10556da) is built in Release from a git worktree of its own in the
# script's temporary folder, with this bench's source copied in (the code before has none);
# BEFORE_BUILD names such a build made already.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
source bench/throughput_common.sh

build=${1:-build/release}
idle_counts=${IDLE_COUNTS:-0 100000 300000}
idle_uids=${IDLE_UIDS:-0,65534,1,2}
sender_sockets=${SENDER_SOCKETS:-1 1000}
flood_bytes=${FLOOD_BYTES:-65000}
flood_rate=${FLOOD_RATE:-1540}
rate=${RATE:-100000}
run_seconds=${RUN_SECONDS:-5}
repeats=${REPEATS:-3}
max_count=${MAX_COUNT:-1000000}
split_sockets=${SPLIT_SOCKETS:-1000}
with_rsyslog=${RSYSLOG:-1}
with_traps=${TRAPS:-1}
before=${BEFORE_BUILD:-}
before_revision=${BEFORE_REVISION:-}

if [[ ${CORVANE_BENCH_IN_NET:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "run as root: the bench makes a network namespace" >&2; exit 2; }
  if [[ $with_rsyslog != 0 ]]; then require_tools rsyslogd ss; fi
  bench=$build/bench/udp_receiver_bench
  require_programs "$bench"
  make_work udp-receiver-wait
  if [[ -n $before_revision ]]; then
    commit=$(git rev-parse --verify "$before_revision^{commit}") ||
      { echo "no revision $before_revision" >&2; exit 2; }
    before_source=$work/before-source
    before=$work/before-build
    git worktree add --detach "$before_source" "$commit" >/dev/null 2>&1 ||
      { echo "git worktree add $before_revision failed" >&2; exit 2; }
    cp bench/udp_receiver.cpp "$before_source/bench/"
    sed -n '/^# The UDP receiver beside a full socket table/,$p' bench/CMakeLists.txt \
      >>"$before_source/bench/CMakeLists.txt"
    echo "building the code before ($before_revision, ${commit:0:12}) into $before"
    CORVANE_BUILD_DIR=$before "$before_source/scripts/build" release udp_receiver_bench \
      >"$work/before-build.log" 2>&1 ||
      { tail -20 "$work/before-build.log" >&2; echo "the build of $before_revision failed" >&2; exit 2; }
  fi
  if [[ -n $before ]]; then require_programs "$before/bench/udp_receiver_bench"; fi
  CORVANE_BENCH_IN_NET=1 BEFORE_BUILD=$before BEFORE_REVISION= WORK_IN_NET=$work \
    unshare --net -- "$0" "$build"
  exit
fi

work_in_net=$WORK_IN_NET
ip link set lo up
builds=("now:$build")
if [[ -n $before ]]; then builds+=("before:$before"); fi

echo "$(nproc) cores, $(uname -r); rate $rate/s for ${run_seconds}s, $repeats runs each"
results=$work_in_net/results
: >"$results"

# run LABEL MODE ARGS...: one run of each build (MODE --receive or --receive-traps), and of
# rsyslogd for --receive unless RSYSLOG is 0, taking turns, REPEATS times; each line also kept in
# the results as "LABEL|BUILD|LINE", with the load average at its end.
run() {
  local label=$1 mode=$2 line entry
  shift 2
  local entries=("${builds[@]}")
  # rsyslogd gets no flood: its rows would not be the same load.
  if [[ $mode == --receive && $with_rsyslog != 0 && " $* " != *" --flood-bytes "* ]]; then
    entries+=("rsyslogd:")
  fi
  for ((r = 1; r <= repeats; r++)); do
    for entry in "${entries[@]}"; do
      if [[ ${entry%%:*} == rsyslogd ]]; then
        line=$(run_rsyslogd "$@")
      else
        line=$("${entry#*:}/bench/udp_receiver_bench" "$mode" "$@")
      fi
      line="$line load $(cut -d' ' -f1 /proc/loadavg)"
      printf '%-44s %-8s %s\n' "$label" "${entry%%:*}" "$line"
      printf '%s|%s|%s\n' "$label" "${entry%%:*}" "$line" >>"$results"
    done
  done
}

# The CPU ticks (user and system) process $1 has taken; the namespace's UDP receive-buffer drops.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
udp_drops() {
  awk '/^Udp: / && !n++ { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") c = i; next }
       /^Udp: / { print $c; exit }' /proc/net/snmp
}

# run_rsyslogd ARGS...: rsyslogd (imudp on 127.0.0.1 in this namespace, writing each message with
# its reception stamp) under the load of udp_receiver_bench --send-text ARGS, started for the run under a configuration of its own and stopped after it; prints one
# line in udp_receiver_bench's words.
run_rsyslogd() {
  local dir=$work_in_net/rsyslog port=5514 sent lines ticks0 drops0 seen=-1
  rm -rf "$dir"
  mkdir -p "$dir"
  cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir")
module(load="imudp")
input(type="imudp" port="$port" address="127.0.0.1" rcvbufSize="8m")
template(name="stamped" type="string"
  string="%timegenerated:::date-unixtimestamp% %timegenerated:::date-subseconds% %rawmsg%\n")
*.* action(type="omfile" file="$dir/out.log" template="stamped")
EOF
  rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/rsyslogd.out" 2>&1 &
  rsyslog_pid=$!
  if ! wait_for "rsyslogd to listen on port $port" \
    bash -c "ss -Hlnu '( sport = :$port )' | grep -q ." >&2; then
    kill -TERM "$rsyslog_pid" 2>/dev/null || true
    cat "$dir/rsyslogd.out" >&2
    exit 1
  fi
  ticks0=$(cpu_ticks "$rsyslog_pid")
  drops0=$(udp_drops)
  sent=$("$build/bench/udp_receiver_bench" --send-text "$port" "$@")
  sent=${sent#sent }
  # Until every message is written, or nothing more came for a second.
  while :; do
    lines=$(wc -l <"$dir/out.log" 2>/dev/null || echo 0)
    ((lines >= sent || lines == seen)) && break
    seen=$lines
    sleep 1
  done
  local ticks=$(($(cpu_ticks "$rsyslog_pid") - ticks0)) drops=$(($(udp_drops) - drops0))
  kill -TERM "$rsyslog_pid"
  wait "$rsyslog_pid" 2>/dev/null || true
  rsyslog_pid=
  # Each message's delay in ms, from its send time (in its text) to its reception stamp.
  awk '$3 == "<13>bench" {
    sec = substr($4, 1, length($4) - 9); ns = substr($4, length($4) - 8)
    printf "%.6f\n", (($1 - sec) * 1e9 + $2 * 1000 - ns) / 1e6
  }' "$dir/out.log" | sort -g >"$dir/delays"
  awk -v sent="$sent" -v ticks="$ticks" -v hz="$(getconf CLK_TCK)" -v drops="$drops" '
    { d[NR] = $1 }
    END {
      n = NR
      printf "sent %d handed %d dropped %d delay_ms p50 %.2f p99 %.2f max %.2f cpu_us %.3f", sent, n,
        drops, n ? d[int(0.5 * (n - 1)) + 1] : 0, n ? d[int(0.99 * (n - 1)) + 1] : 0, n ? d[n] : 0,
        n ? ticks / hz * 1e6 / n : 0
    }' "$dir/delays"
  rm -rf "$dir"
}

# Held by several processes, each in a namespace of its own: RLIMIT_NOFILE may not be raised
# past its hard limit here.
per_holder=$(($(ulimit -Hn) - 64))
ulimit -n "$(ulimit -Hn)"
holders=()
held=0
rsyslog_pid=
stop_holders() {
  if [[ -n $rsyslog_pid ]]; then kill -TERM "$rsyslog_pid" 2>/dev/null || true; fi
  if ((${#holders[@]} > 0)); then
    kill "${holders[@]}" 2>/dev/null || true
    wait "${holders[@]}" 2>/dev/null || true
  fi
  holders=()
}
trap stop_holders EXIT
hold_idle() {
  local want=$1 count first
  while ((held < want)); do
    first=$held
    count=$((want - held < per_holder ? want - held : per_holder))
    unshare --net -- sh -c 'ip link set lo up && exec "$@"' holder \
      "$build/bench/udp_receiver_bench" --idle "$count" --first "$first" --uids "$idle_uids" \
      >"$work_in_net/idle-$first" &
    holders+=($!)
    for _ in $(seq 1200); do grep -q ready "$work_in_net/idle-$first" && break; sleep 0.1; done
    grep -q ready "$work_in_net/idle-$first" ||
      { echo "the idle sockets could not be made" >&2; exit 1; }
    held=$((held + count))
  done
}

for count in $idle_counts; do
  hold_idle "$count"
  echo "idle UDP sockets in other namespaces: $held (sockets in this one: $(($(wc -l </proc/net/udp) - 1)))"
  modes=(--receive)
  if [[ $with_traps != 0 ]]; then modes+=(--receive-traps); fi
  for mode in "${modes[@]}"; do
    kind=
    if [[ $mode == --receive-traps ]]; then kind="traps, "; fi
    for k in $sender_sockets; do
      run "${kind}idle $count, $k sender sockets" "$mode" --rate "$rate" --seconds "$run_seconds" \
        --sockets "$k"
    done
    run "${kind}idle $count, 1 socket, nobody's flood" "$mode" --rate "$rate" \
      --seconds "$run_seconds" --flood-bytes "$flood_bytes" --flood-rate "$flood_rate"
  done
done
stop_holders

# Medians by row and build, and the ratios to the code before's in the same row and in the row
# of the same senders with no idle socket.
echo
echo "medians (cpu_us: receiver CPU per datagram; p50 delay in ms; unknown and dropped: the most of"
echo "any run; load: the load averages; the ratios are this build's to the code before's, and to"
echo "rsyslogd's in the same row)"
awk -F'|' '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] + 0 > t + 0; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    key = $1 "|" $2
    if (!(key in seen)) { seen[key] = 1; order[++rows] = key }
    n = split($3, f, " ")
    for (i = 1; i < n; i++) {
      if (f[i] == "cpu_us") cpu[key] = cpu[key] " " f[i + 1]
      if (f[i] == "p50") p50[key] = p50[key] " " f[i + 1]
      if (f[i] == "unknown") { hasUnknown[key] = 1; if (f[i + 1] + 0 > unknown[key] + 0) unknown[key] = f[i + 1] }
      if (f[i] == "load") load[key] = load[key] (load[key] == "" ? "" : ",") f[i + 1]
      if (f[i] == "dropped" && f[i + 1] + 0 > dropped[key] + 0) dropped[key] = f[i + 1]
    }
  }
  END {
    for (r = 1; r <= rows; r++) {
      key = order[r]; split(key, part, "|")
      c = median(cpu[key]); p = median(p50[key])
      line = sprintf("%-44s %-8s cpu_us %7.3f p50 %7.2f unknown %7s dropped %7d load %s", part[1], part[2], c, p, key in hasUnknown ? unknown[key] + 0 : "-", dropped[key] + 0, load[key])
      if (part[2] == "now") {
        before = part[1] "|before"
        if (before in seen && median(cpu[before]) > 0 && median(p50[before]) > 0) line = line sprintf("  cpu x%.2f p50 x%.2f (same row)", c / median(cpu[before]), p / median(p50[before]))
        base = part[1]; sub(/idle [0-9]+,/, "idle 0,", base); base = base "|before"
        if (base in seen && median(cpu[base]) > 0 && median(p50[base]) > 0) line = line sprintf("  cpu x%.2f p50 x%.2f (before, no idle socket)", c / median(cpu[base]), p / median(p50[base]))
        peer = part[1] "|rsyslogd"
        if (peer in seen && median(cpu[peer]) > 0 && median(p50[peer]) > 0) line = line sprintf("  cpu x%.2f p50 x%.2f (rsyslogd)", c / median(cpu[peer]), p / median(p50[peer]))
      }
      print line
    }
  }' "$results"

if [[ $max_count == 0 ]]; then exit 0; fi
for entry in "${builds[@]}"; do
  program=${entry#*:}/bench/udp_receiver_bench
  one=$("$program" --receive --count "$max_count" --sockets 1)
  many=$("$program" --receive --count "$max_count" --sockets "$split_sockets")
  printf '%-7s one socket:   %s\n' "${entry%%:*}" "$one"
  printf '%-7s %s sockets: %s\n' "${entry%%:*}" "$split_sockets" "$many"
  awk -v a="$one" -v b="$many" -v n="$split_sockets" 'BEGIN {
    split(a, x, " "); split(b, y, " ");
    for (i = 1; i in x; i++) { if (x[i] == "per_second") p = x[i + 1]; if (y[i] == "per_second") q = y[i + 1] }
    printf "        handed on per second from %d sockets over one: %.2f\n", n, q / p }'
done
