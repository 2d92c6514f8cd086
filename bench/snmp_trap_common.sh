# Shared by the trap benchmarks. Sourced, not run.

source bench/throughput_common.sh

# write_trap_bench_reg PORT MIB_FOLDER: the configuration of cv_network_svc for the trap
# benchmarks: SNMP on PORT for the loopback network, no trap limit, the community "public", the
# SNMPv3 user of snmp_trap_bench's load (engine ID "*"), the test MIB modules, every trap
# written to the event log; syslog and the ARP monitor off.
write_trap_bench_reg() {
  cat <<EOF
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]
"debuglevel_ns"=dword:00000001
"use_utc_time"=dword:00000000

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Notify]
"trigger"=dword:00000001

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets]

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\syslog]
"daemon_udp"=dword:00000000
"daemon_tcp"=dword:00000000

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\arp]
"detect_new_mac"=dword:00000000
"detect_spoofing"=dword:00000000
"detect_flooding"=dword:00000000

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp]
"snmp_enable"=dword:00000001
"snmp_port"=dword:$(printf '%08x' "$1")
"incoming_limit"=dword:ffffffff
"incoming_time_period"=dword:00000001
"incoming_time_scale"=dword:00000000
"allow_all_ip_networks"=dword:00000000

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\ipnetworks]
"loopback"="127.0.0.0/8"

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\communities]
"1"="public"

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\mibs]
"1"="$2/SNMPv2-SMI.txt"
"2"="$2/SNMPv2-MIB.txt"
"3"="$2/CORVANE-TEST-MIB.txt"

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\users\\1]
"username"="benchuser"
"engineid"="*"
"auth_password"="benchauth1"
"auth_algorithm"=dword:00000001
"crypto_password"="benchpriv1"
"crypto_algorithm"=dword:00000001

[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\eventlog]
"eventlog_enable"=dword:00000001
"eventlog_severity"=dword:00000000
"filter_type"=dword:00000002
EOF
}
