#!/usr/bin/env bash
# The UDP receiver beside a host table full of idle UDP sockets, and its cost when a sender
# splits its traffic over 1,000 sockets, for this build and the code before, in the same run.
#
#   bench/udp_receiver_wait.sh [BUILD_DIR]     (default build/release; as root)
#
# Runs in a network namespace of its own (unshare -n), whose UDP table it fills. For each build
# (this one, and the code before when BEFORE_REVISION or BEFORE_BUILD is given), taking turns,
# REPEATS times, udp_receiver_bench --receive reads a paced load of RATE datagrams a second for
# RUN_SECONDS from one socket of its own (every datagram's sender asked, as the syslog receiver
# asks): first with no other socket in the namespace, then beside IDLE_SOCKETS idle ones (held
# by processes of udp_receiver_bench --idle, as many as RLIMIT_NOFILE's hard limit needs). Each line gives what was handed on
# and dropped, the longest time the receive thread was away from its socket while datagrams came,
# and the delay from send to hand-on. Then MAX_COUNT datagrams as fast as the sender can, from one
# socket and from SPLIT_SOCKETS sockets in turn: handed on per second, and many over one.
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
idle=${IDLE_SOCKETS:-100000}
rate=${RATE:-100000}
run_seconds=${RUN_SECONDS:-5}
repeats=${REPEATS:-3}
max_count=${MAX_COUNT:-1000000}
split_sockets=${SPLIT_SOCKETS:-1000}
before=${BEFORE_BUILD:-}
before_revision=${BEFORE_REVISION:-}

if [[ ${CORVANE_BENCH_IN_NET:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "run as root: the bench makes a network namespace" >&2; exit 2; }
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

# run LABEL ARGS...: one run of each build, taking turns, REPEATS times.
run() {
  local label=$1
  shift
  for ((r = 1; r <= repeats; r++)); do
    for entry in "${builds[@]}"; do
      printf '%-34s %-7s %s\n' "$label" "${entry%%:*}" \
        "$("${entry#*:}/bench/udp_receiver_bench" --receive "$@")"
    done
  done
}

echo "$(nproc) cores, $(uname -r); rate $rate/s for ${run_seconds}s, $repeats runs each"
run "no other socket" --rate "$rate" --seconds "$run_seconds"

# Held by several processes: RLIMIT_NOFILE may not be raised past its hard limit here.
per_holder=$(($(ulimit -Hn) - 64))
holders=()
for ((first = 0; first < idle; first += per_holder)); do
  count=$((idle - first < per_holder ? idle - first : per_holder))
  ulimit -n "$(ulimit -Hn)"
  "$build/bench/udp_receiver_bench" --idle "$count" --first "$first" >"$work_in_net/idle-$first" &
  holders+=($!)
done
for ((first = 0; first < idle; first += per_holder)); do
  for _ in $(seq 600); do grep -q ready "$work_in_net/idle-$first" && break; sleep 0.1; done
  grep -q ready "$work_in_net/idle-$first" || { echo "the idle sockets could not be made" >&2; exit 1; }
done
echo "UDP sockets in the namespace: $(($(wc -l </proc/net/udp) - 1))"
run "beside $idle idle sockets" --rate "$rate" --seconds "$run_seconds"
kill "${holders[@]}"
wait "${holders[@]}" 2>/dev/null || true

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
