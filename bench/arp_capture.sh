#!/usr/bin/env bash
# Capture throughput of cv_network_svc's ARP monitor, with tcpdump on the same load in the same
# run as the reference.
#
#   bench/arp_capture.sh [BUILD_DIR]        (default build/release; needs root)
#
# Two network namespaces joined by a veth pair: cv_network_svc (watching every interface) and
# `tcpdump -w /dev/null` (same snap length, filter and default kernel buffer) both capture on the
# monitor's end while tcpreplay sends a bounded load from the peer's end: FRAMES frames from
# STATIONS stations (ARP requests, replies and IPv4 frames; every station is new once, then only
# judged), replayed LOOPS times at each rate of RATES (frames per second, 0 = --topspeed). For
# each run it prints what each side received and dropped (pcap_stats), and the ratio.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."

build=${1:-build/release}
frames=${FRAMES:-100000}
stations=${STATIONS:-1000}
loops=${LOOPS:-10}
rates=${RATES:-"100000 300000 0"}

service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
vendors=$build/networkservices/mac_vendor.txt
for file in "$service" "$cvreg" "$vendors"; do
  [[ -e $file ]] || { echo "missing $file: build with scripts/build release" >&2; exit 2; }
done
for tool in tcpreplay tcpdump ip python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "needs root for network namespaces" >&2; exit 2; }

work=$(mktemp -d /tmp/corvane-arp-bench-XXXXXX)
mon=cvarpb$$m
peer=cvarpb$$p
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  ip netns del "$mon" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$mon"
ip netns add "$peer"
ip -n "$mon" link add cvb0 type veth peer name cvb1 netns "$peer"
ip -n "$mon" addr add 10.88.0.1/16 dev cvb0
ip -n "$peer" addr add 10.88.0.2/16 dev cvb1
ip -n "$mon" link set cvb0 up
ip -n "$peer" link set cvb1 up

# The load: frame i comes from station i % STATIONS; every fourth is an ARP request, every
# fourth a reply, the rest IPv4/UDP; all padded to the Ethernet minimum of 60 bytes.
python3 - "$work/load.pcap" "$frames" "$stations" <<'PY'
import struct, sys
path, frames, stations = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(frames):
        s = i % stations
        mac = bytes([2, 0, 0, 0, s >> 8, s & 0xFF])
        ip = bytes([10, 88, 1 + (s >> 8), s & 0xFF])
        kind = i % 4
        if kind in (0, 1):
            op = 1 if kind == 0 else 2
            dst = b"\xff" * 6 if op == 1 else bytes([2, 0, 0, 1, 0, 1])
            body = struct.pack(">HHBBH", 1, 0x0800, 6, 4, op) + mac + ip + bytes(6) + bytes([10, 88, 0, 254])
            frame = dst + mac + b"\x08\x06" + body
        else:
            header = bytes([0x45, 0, 0, 28, 0, 0, 0x40, 0, 64, 17, 0, 0]) + ip + bytes([10, 88, 0, 254])
            frame = bytes([2, 0, 0, 1, 0, 1]) + mac + b"\x08\x00" + header + bytes([0x30, 0x39, 0x30, 0x39, 0, 8, 0, 0])
        frame = frame.ljust(60, b"\0")
        out.write(struct.pack("<IIII", 1700000000 + i // 1000000, i % 1000000, len(frame), len(frame)))
        out.write(frame)
PY

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}

run() {
  local rate=$1 root="$work/root-$1"
  mkdir -p "$root/corvane"
  cp "$vendors" "$root/corvane/mac_vendor.txt"
  export CORVANE_ROOT=$root
  local product='HKLM\Software\brellix\Corvane'
  "$cvreg" create "$product\\Targets" >/dev/null
  "$cvreg" set "$product" debuglevel_ns REG_DWORD 3 >/dev/null
  for key in interfaces mac_whitelist ipnetworks; do "$cvreg" create "$product\\arp\\$key" >/dev/null; done
  for value in detect_new_mac:1 detect_spoofing:1 listen_all_interfaces:1 capture_buffer_size:0 detect_flooding:0; do
    "$cvreg" set "$product\\arp" "${value%%:*}" REG_DWORD "${value##*:}" >/dev/null
  done
  for value in evt_enable:1 severity_new_mac-ip:1 severity_new_mac-ip_learning:0 severity_spoofing:2; do
    "$cvreg" set "$product\\arp\\eventlog" "${value%%:*}" REG_DWORD "${value##*:}" >/dev/null
  done

  ip netns exec "$mon" "$service" --nodaemon >"$work/ours-$rate.out" 2>&1 &
  local ours=$!
  pids+=("$ours")
  ip netns exec "$mon" tcpdump -i cvb0 -s 128 -w /dev/null 'arp or ip' 2>"$work/tcpdump-$rate.out" &
  local theirs=$!
  pids+=("$theirs")
  for _ in $(seq 200); do
    grep -q "Starting to capture on interface" "$work/ours-$rate.out" &&
      grep -q "listening on" "$work/tcpdump-$rate.out" && break
    sleep 0.1
  done

  local speed=(--topspeed)
  (( rate > 0 )) && speed=(--pps="$rate")
  ip netns exec "$peer" tcpreplay --preload-pcap -q "${speed[@]}" --loop="$loops" -i cvb1 "$work/load.pcap" \
    >"$work/replay-$rate.out" 2>&1
  # Both have read what the kernel holds within one read time-out.
  sleep 2
  local ours_cpu theirs_cpu
  ours_cpu=$(cpu_seconds "$ours")
  theirs_cpu=$(cpu_seconds "$theirs")
  kill -INT "$ours" "$theirs"
  wait "$ours" || true
  wait "$theirs" || true
  pids=()

  local sent achieved ours_line handled received dropped t_received t_dropped
  sent=$(grep -oE '[0-9]+ packets' "$work/replay-$rate.out" | head -1 | grep -oE '[0-9]+')
  achieved=$(grep -oE '[0-9.]+ pps' "$work/replay-$rate.out" | head -1 | grep -oE '[0-9.]+')
  ours_line=$(grep "Capture statistics" "$work/ours-$rate.out" | tail -1) ||
    { echo "cv_network_svc printed no capture statistics:" >&2; cat "$work/ours-$rate.out" >&2; exit 1; }
  handled=$(grep -oE '[0-9]+ frames handled' <<<"$ours_line" | grep -oE '^[0-9]+')
  received=$(grep -oE '[0-9]+ received' <<<"$ours_line" | grep -oE '^[0-9]+')
  dropped=$(grep -oE '[0-9]+ dropped by the kernel' <<<"$ours_line" | grep -oE '^[0-9]+')
  t_received=$(grep -oE '[0-9]+ packets received by filter' "$work/tcpdump-$rate.out" | grep -oE '^[0-9]+')
  t_dropped=$(grep -oE '[0-9]+ packets dropped by kernel' "$work/tcpdump-$rate.out" | grep -oE '^[0-9]+')
  printf '%-9s sent %8s at %9s fps | cv_network_svc: handled %8s, received %8s, dropped %6s, CPU %5s s | tcpdump: received %8s, dropped %6s, CPU %5s s | handled/tcpdump received %s\n' \
    "$( ((rate > 0)) && echo "$rate" || echo topspeed)" "$sent" "$achieved" "$handled" "$received" "$dropped" \
    "$ours_cpu" "$t_received" "$t_dropped" "$theirs_cpu" \
    "$(awk -v a="${handled:-0}" -v b="${t_received:-0}" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }')"
}

echo "load: $frames frames x $loops loops from $stations stations, 60 bytes each"
for rate in $rates; do run "$rate"; done
