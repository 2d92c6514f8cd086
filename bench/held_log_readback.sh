#!/usr/bin/env bash
# The read-back of a large backlog of buffered records while a reader holds the event log: how
# much memory cv_network_svc takes, how long a new sender waits, and how long the backlog takes
# to reach the log once the reader lets go.
#
#   bench/held_log_readback.sh [BUILD_DIR]        (default build/release)
#
# For each COUNTS (default "500000"): a first run of cv_network_svc makes the event log; then a
# buffer file of COUNT numbered syslog records, as an earlier run leaves it, is put in the
# product's temp folder, a second process holds the log's write lock (BEGIN IMMEDIATE), and
# cv_network_svc starts again. Once it has looked at the held log (WAIT_SECONDS, default 10, after
# it listens), a new sender connects and sends one message: "read" is the time from its connect
# until the service has read it (no socket of the port holds unread bytes; the sender looks every
# 5 ms), "in file" until it is in a buffer file (at most CAP_SECONDS, default 60, each). Peak
# memory is the service's VmHWM then; the reader then lets go, and "stored" is the time until the
# buffer files are gone, with VmHWM at that point. With BEFORE_BUILD (a build of the code before
# a change, e.g. of main in a folder of its own) its cv_network_svc runs the same load beside, as
# "before". REPEATS (default 1) runs of each; everything stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/throughput_common.sh

build=${1:-build/release}
counts=${COUNTS:-"500000"}
repeats=${REPEATS:-1}
wait_seconds=${WAIT_SECONDS:-10}
cap_seconds=${CAP_SECONDS:-60}
before=${BEFORE_BUILD:-}

service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
require_programs "$service" "$cvreg" "$build/platform/cveventlog"
if [[ -n $before ]]; then require_programs "$before/networkservices/cv_network_svc"; fi
require_tools ss python3
stop_signal=KILL
make_work held-log-readback
trap 'release_hold; remove_work' EXIT

listening() {
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' \
    "$1" 2>/dev/null
}
running() { kill -0 "$pid" 2>/dev/null; }
peak_mib() { awk '$1 == "VmHWM:" { printf "%.0f", $2 / 1024 }' "/proc/$pid/status"; }
buffered_files() { compgen -G "$CORVANE_ROOT/corvane/temp/cv_networkservices_backup_*.xml" >/dev/null; }

# write_backlog COUNT: a buffer file of an earlier run's receiver with COUNT syslog records.
write_backlog() {
  mkdir -p "$CORVANE_ROOT/corvane/temp"
  python3 - "$1" "$CORVANE_ROOT/corvane/temp" <<'EOF'
import os, sys
count, folder = int(sys.argv[1]), sys.argv[2]
receiver = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d"
path = os.path.join(folder, "cv_networkservices_backup_%s.xml" % receiver)
with open(path, "w", newline="") as out:
    out.write('<?xml version="1.0" ?>\r\n<networkservices>\r\n')
    for n in range(count):
        out.write("<syslog>\r\n<message>\r\n  <timestamp>1700000000</timestamp>\r\n"
                  "  <senderIP>127.0.0.1</senderIP>\r\n  <senderHostname>localhost</senderHostname>\r\n"
                  "  <facility>user</facility>\r\n  <severity_num>5</severity_num>\r\n"
                  "  <severity_str>notice</severity_str>\r\n"
                  "  <messageText>backlog-%d-end</messageText>\r\n  <uuid>%s</uuid>\r\n"
                  "</message>\r\n\r\n</syslog>\r\n" % (n, receiver))
    out.write("</networkservices>\r\n")
os.chmod(path, 0o600)
EOF
}

# run PROGRAM COUNT: writes "read_s in_file_s peak_mib stored_s peak_after_mib exit" to
# $work/result ("-" for a wait that reached CAP_SECONDS).
run() {
  local program=$1 count=$2 port started read_s=- file_s=- stored_s=- status=0
  port=$(free_port)
  start_ours "$port" "$program"
  kill -INT "$pid"; wait "$pid" || true
  write_backlog "$count"
  hold_log
  "$program" --nodaemon >"$work/service.out" 2>&1 &
  pid=$!
  wait_for "cv_network_svc to listen on port $port" listening "$port"
  sleep "$wait_seconds"
  started=$(now)
  # The sender times the read itself: from its connect until no socket of the port holds
  # unread bytes (looked at every 5 ms), at most CAP_SECONDS.
  read_s=$(python3 -c 'import socket, subprocess, sys, time
port, cap = int(sys.argv[1]), float(sys.argv[2])
began = time.monotonic()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"<13>newcomer-end\n")
s.close()
while time.monotonic() - began < cap:
    rows = subprocess.run(["ss", "-Htn", "( sport = :%d )" % port], capture_output=True,
                          text=True).stdout.split("\n")
    if not any(len(r.split()) > 1 and r.split()[1] != "0" for r in rows):
        print("%.3f" % (time.monotonic() - began))
        break
    time.sleep(0.005)
else:
    print("-")' "$port" "$cap_seconds")
  local deadline
  deadline=$(echo "$started + $cap_seconds" | bc -l)
  while running && (($(echo "$(now) < $deadline" | bc -l))); do
    if grep -qs "newcomer-end" "$CORVANE_ROOT"/corvane/temp/cv_networkservices_backup_*.xml; then
      file_s=$(echo "$(now) - $started" | bc -l)
      break
    fi
    sleep 0.01
  done
  local peak
  peak=$(peak_mib)
  release_hold
  started=$(now)
  deadline=$(echo "$started + 1800" | bc -l)
  while running && buffered_files && (($(echo "$(now) < $deadline" | bc -l))); do sleep 0.2; done
  buffered_files || stored_s=$(echo "$(now) - $started" | bc -l)
  local after
  after=$(peak_mib)
  kill -INT "$pid"
  wait "$pid" || status=$?
  pid=
  printf '%s %s %s %s %s %d\n' "$read_s" "$file_s" "$peak" "$stored_s" "$after" "$status" \
    >"$work/result"
}

# seconds VALUE CAP: VALUE with two decimals, or ">CAP" for a wait that reached its cap.
seconds() { if [[ $1 == - ]]; then echo ">$2"; else printf '%.2f' "$1"; fi; }

show() {
  local who=$1 count=$2 read_s file_s peak stored_s after status
  read -r read_s file_s peak stored_s after status <"$work/result"
  printf '%-8s %-8s %-8s %-9s %-10s %-10s %-12s %s\n' "$who" "$count" \
    "$(seconds "$read_s" "$cap_seconds")" "$(seconds "$file_s" "$cap_seconds")" "$peak" \
    "$(seconds "$stored_s" 1800)" "$after" "$status"
}

echo "read-back of a backlog under a held event log; $repeats runs each (seconds, MiB)"
printf '%-8s %-8s %-8s %-9s %-10s %-10s %-12s %s\n' who count read in_file peak_MiB stored_s \
  peak_after exit
for count in $counts; do
  for ((round = 0; round < repeats; round++)); do
    run "$service" "$count"
    show ours "$count"
    if [[ -n $before ]]; then
      run "$before/networkservices/cv_network_svc" "$count"
      show before "$count"
    fi
  done
done
