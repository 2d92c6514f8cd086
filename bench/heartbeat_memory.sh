#!/usr/bin/env bash
# corvane_hb_svc's resident memory among broken peers (bench/broken_peers_bench.cpp: slow and
# lying SNMP agents, flapping and dead hosts, a silent SSH host, a hanging, trickling and
# resetting mail server, names under a silent name server), this tree beside an earlier commit,
# both monitoring the same peers at the same time, every 10 s, for MINUTES minutes. Prints each
# one's RSS and thread count every minute and the ratio of the last minute's RSS to the fifth's.
# Needs root (network namespace, ICMP, ports 22 and 53 inside it).
#
#   bench/heartbeat_memory.sh [MINUTES=30] [BASE_COMMIT=main]
#
# The earlier commit is exported with `git archive` and built (Release) in a temporary folder;
# BASE_TREE=DIR takes a tree already built instead. Build jobs: CORVANE_JOBS (default 4).
# MALLOC_*, LD_PRELOAD and the like for one side: BEFORE_ENV / AFTER_ENV ("NAME=VALUE ...").
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
base=${2:-main}
if [ -z "${CORVANE_BENCH_IN_NETNS:-}" ]; then
  export CORVANE_JOBS=${CORVANE_JOBS:-4}
  work=$(mktemp -d /tmp/corvane-hbmem-XXXXXX)
  base_tree=${BASE_TREE:-}
  if [ -z "$base_tree" ]; then
    base_tree=$work/base
    mkdir -p "$base_tree"
    git archive --format=tar "$base" | tar -x -C "$base_tree"
    (cd "$base_tree" && scripts/build release corvane_hb_svc cvreg >/dev/null)
  fi
  scripts/build release corvane_hb_svc cvreg broken_peers_bench >/dev/null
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
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$PWD/build/release/bench/broken_peers_bench" "$WORK/peers.reg" > "$WORK/peers.out" 2>&1 &
pids+=($!)
while ! grep -q ready "$WORK/peers.out" 2>/dev/null; do
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$WORK/peers.out" >&2; exit 1; }
  sleep 0.1
done
ssh-keygen -q -t ed25519 -N '' -f "$WORK/id"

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
  # shellcheck disable=SC2086 # the side's settings are words
  env CORVANE_ROOT="$root" $side_env "$bin/agentheartbeat/corvane_hb_svc" --nodaemon \
    > "$WORK/$side.out" 2>&1 &
  pid[$side]=$!
  pids+=($!)
done

field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status" 2>/dev/null || echo 0; }
echo "machine: $(uname -n), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); before: ${BASE_TREE:-$base}"
printf '%6s %14s %8s %14s %8s\n' minute "before RSS MB" threads "after RSS MB" threads
declare -A fifth last
start=$(date +%s)
for ((minute = 1; minute <= minutes; ++minute)); do
  while (($(date +%s) < start + minute * 60)); do sleep 1; done
  row=$(printf '%6d' "$minute")
  for side in before after; do
    p=${pid[$side]}
    kill -0 "$p" 2>/dev/null || { echo "the $side program ended:" >&2; tail "$WORK/$side.out" >&2; exit 1; }
    rss=$(field VmRSS "$p")
    row+=$(printf ' %14.1f %8s' "$(echo "$rss / 1024" | bc -l)" "$(field Threads "$p")")
    [ "$minute" = 5 ] && fifth[$side]=$rss
    last[$side]=$rss
  done
  echo "$row"
done
if ((minutes >= 5)); then
  for side in before after; do
    awk -v s="$side" -v a="${last[$side]}" -v b="${fifth[$side]}" \
      'BEGIN { printf "%s: RSS at minute %d over minute 5: %.2f\n", s, '"$minutes"', a / b }'
  done
fi
for side in before after; do
  echo "$side: $(grep -c "hosts checked in the last cycle" "$WORK/$side.out" || true) cycles"
done
