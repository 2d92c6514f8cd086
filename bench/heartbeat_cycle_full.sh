#!/usr/bin/env bash
# One monitoring cycle of corvane_hb_svc over N hosts with the agent check (SSH, half the hosts)
# and SNMP (the other half) on,
# beside the same cycle with both off, in a network namespace the script makes: every host
# (127.2.0.1 ...) is served by one sshd on port 22 (key login, a stand-in "cvsvc" answering
# "running") and one snmpd (v2c) on port 161. Prints both cycle times, the process's CPU time
# and peak RSS, and the ratio. Needs root (namespace, ICMP).
# Usage: bench/heartbeat_cycle_full.sh [hosts, default 250] [build directory, default build/release]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 2 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 1 ]; then whole_number HOSTS "$1"; fi
cd "$(dirname "$0")/.."
source bench/heartbeat_common.sh
hosts=${1:-250}
build=${2:-build/release}
if [ -z "${CORVANE_BENCH_IN_NETNS:-}" ]; then
  ns=cvhbfull$$
  ip netns add "$ns"
  trap 'ip netns del "$ns"' EXIT
  ip netns exec "$ns" ip link set lo up
  CORVANE_BENCH_IN_NETNS=1 ip netns exec "$ns" "$0" "$hosts" "$build"
  exit
fi
program="$PWD/$build/agentheartbeat/corvane_hb_svc"
cvreg="$PWD/$build/platform/cvreg"
for p in "$program" "$cvreg"; do
  [ -x "$p" ] || { echo "heartbeat_cycle_full.sh: $p is missing; run scripts/build release" >&2; exit 2; }
done

work=$(mktemp -d /tmp/corvane-fullcycle-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

# The monitored side: sshd and snmpd for every address of the namespace's loopback.
mkdir -p "$work/bin" "$work/persist" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
cp "$work/id.pub" "$work/authorized_keys"
printf '#!/bin/sh\necho "Name: $2"\necho "State: 4 Running"\n' > "$work/bin/cvsvc"
chmod 755 "$work/bin/cvsvc"
cat > "$work/sshd_config" <<CONF
Port 22
ListenAddress 0.0.0.0
MaxStartups 1000
HostKey $work/hostkey
PidFile none
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
SetEnv PATH=$work/bin:/usr/bin:/bin
CONF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
pids+=($!)
printf 'rocommunity public\n' > "$work/snmpd.conf"
SNMP_PERSISTENT_DIR=$work/persist MIBS= /usr/sbin/snmpd -f -C -c "$work/snmpd.conf" \
  -Lf "$work/snmpd.log" -p "$work/snmpd.pid" udp:161 &
pids+=($!)
for _ in $(seq 100); do
  snmpget -v2c -c public -t 0.2 -r 0 127.0.0.1 1.3.6.1.2.1.1.3.0 >/dev/null 2>&1 &&
    (echo > /dev/tcp/127.0.0.1/22) 2>/dev/null && break
  sleep 0.1
done

addresses=()
for i in $(seq 1 "$hosts"); do addresses+=("127.2.$((i / 256)).$((i % 256))"); done


# One cycle with agent check and SNMP on (1) or off (0); prints "wall-ms cpu-ms rss-kB".
cycle() {
  local on=$1 root
  root=$(mktemp -d "$work/root-XXXXXX")
  mkdir -p "$root/corvane/secure"
  cp "$work/id" "$root/corvane/secure/hb_id_ed25519"
  chmod 600 "$root/corvane/secure/hb_id_ed25519"
  for a in "${addresses[@]}"; do echo "$a $(cat "$work/hostkey.pub")"; done \
    > "$root/corvane/secure/known_hosts"
  {
    key='[HKEY_LOCAL_MACHINE\Software\brellix\Corvane'
    printf 'REGEDIT4\r\n\r\n%s]\r\n' "$key"
    printf '"HeartbeatInterval"=dword:00000e10\r\n"heartbeat_skip_boot_delay"=dword:00000001\r\n'
    printf '"hb_alert_agent_stopped"=dword:00000000\r\n"hb_threads_dynamic"=dword:00000000\r\n'
    printf '"hb_threads_count"=dword:000000fa\r\n\r\n'
    printf '%s\\Targets\\Mail]\r\n"Position"=dword:00000000\r\n\r\n' "$key"
    printf '%s\\Snmp\\Communities]\r\n"0"="public"\r\n\r\n' "$key"
    printf '%s\\Packages\\HealthPackages\\Bench]\r\n"id"=dword:00000000\r\n"enable"=dword:00000001\r\n\r\n' "$key"
    printf '%s\\Packages\\HealthPackages\\Bench\\PERFMON]\r\n"perfmon_counters"=dword:00000001\r\n\r\n' "$key"
    printf '%s\\Packages\\HealthPackages\\Bench\\PERFMON\\perfmon_0]\r\n"name"="Uptime"\r\n' "$key"
    printf '"counterSnmp"="1.3.6.1.2.1.1.3.0"\r\n"monitoring_interval"=dword:0000001e\r\n\r\n'
    # With both on, the first half of the hosts has the agent check and the second half SNMP
    # (a host with the agent check is not polled over SNMP).
    local half=$(( on == 1 ? hosts / 2 : hosts ))
    local i=0 g
    for g in Agent Snmp; do
      local count=$((hosts - half))
      [ "$g" = Agent ] && count=$half
      [ "$count" -gt 0 ] || continue
      printf '%s\\Filtergroups\\Bench%s]\r\n"GroupType"=dword:00000001\r\n' "$key" "$g"
      printf '"AgentEnable"=dword:%08x\r\n' "$([ "$g" = Agent ] && echo "$on" || echo 0)"
      printf '"PingPacketcount"=dword:00000001\r\n"TcpEnable"=dword:00000001\r\n"TcpPorts"="22"\r\n'
      printf '"total"=dword:%08x\r\n' "$count"
      local j
      for j in $(seq 0 $((count - 1))); do
        printf '"%d"="h%d"\r\n"%d_ip"="%s"\r\n' "$j" "$i" "$j" "${addresses[$i]}"
        [ "$on" = 1 ] && [ "$g" = Snmp ] && printf '"%d_pkg_health"=hex:00\r\n' "$j"
        i=$((i + 1))
      done
      printf '\r\n'
    done
  } > "$root/bench.reg"
  CORVANE_ROOT=$root "$cvreg" import "$root/bench.reg" >/dev/null
  CORVANE_ROOT=$root time_cycle "$program" "$root/out"
  [ -n "${CORVANE_BENCH_KEEP_LOG:-}" ] && cp -r "$root/corvane/logs" "$CORVANE_BENCH_KEEP_LOG-$on" 2>/dev/null || true
}

read -r off_ms off_cpu off_rss < <(cycle 0)
read -r on_ms on_cpu on_rss < <(cycle 1)
logins=$(grep -c "Accepted publickey" "$work/sshd.log" || true)
echo "machine: $(uname -n), $(nproc) CPUs; build: $build; hosts: $hosts; sshd logins: $logins"
echo "cycle, ping + TCP:                 ${off_ms} ms, CPU ${off_cpu} ms, peak RSS ${off_rss} kB"
echo "cycle, ping + TCP + agent + SNMP:  ${on_ms} ms, CPU ${on_cpu} ms, peak RSS ${on_rss} kB"
awk -v a="$on_ms" -v b="$off_ms" 'BEGIN { printf "ratio with/without agent and SNMP: %.2f\n", a / b }'
