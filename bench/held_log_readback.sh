#!/usr/bin/env bash
# The read-back of a large backlog of buffered records while a reader holds the event log: how
# much memory cv_network_svc takes, how long a new sender waits, and how long the backlog takes
# to reach the log once the reader lets go; beside rsyslogd doing the same job with a
# disk-assisted queue, and the code before a change.
#
#   bench/held_log_readback.sh [BUILD_DIR]        (default build/release; rsyslogd needs root)
#
# For each COUNTS (default "500000"), each daemon first makes its backlog as it makes one: it
# receives COUNT numbered syslog messages over TCP while its output is held, and stops.
# cv_network_svc's output is held by a second process holding the event log's write lock (BEGIN
# IMMEDIATE), so its records wait in buffer files as it writes them; rsyslogd forwards to a TCP
# peer that is not listening yet, through an action queue that spills to disk and is saved at
# its stop. Then the daemon starts again on its backlog, its output still held. Once it has
# looked at it (WAIT_SECONDS, default 10, after it listens), a new sender connects and sends one
# message: "read" is the time from its connect until the daemon has read it (no socket of the port
# holds unread bytes; the sender looks every 5 ms), "in file" until it is in a buffer file (at most
# CAP_SECONDS, default 60, each; rsyslogd keeps it in memory: "-"). Peak memory is the daemon's
# VmHWM then; the output is then released (the reader lets go, the peer starts listening: as
# rsyslogd tries a suspended action again only when a message comes, it is sent one a second),
# and "stored" is the time until the whole backlog is in the event log (cv_network_svc: its buffer
# files are gone) or at the peer (rsyslogd; when some never come, what came is said and "stored"
# is the time of the last), with VmHWM at that point. With BEFORE_BUILD (a Release
# build of the code before a change, in a folder of its own) its cv_network_svc runs the same load
# beside, as "before". RSYSLOG=0 leaves rsyslogd out. REPEATS (default 1) runs of each; the ratios
# of "stored" and of the peak while held are printed at the end. Everything stays on loopback.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
source bench/throughput_common.sh

build=${1:-build/release}
counts=${COUNTS:-"500000"}
repeats=${REPEATS:-1}
wait_seconds=${WAIT_SECONDS:-10}
cap_seconds=${CAP_SECONDS:-60}
before=${BEFORE_BUILD:-}
with_rsyslog=${RSYSLOG:-1}

service=$build/networkservices/cv_network_svc
cvreg=$build/platform/cvreg
require_programs "$service" "$cvreg" "$build/platform/cveventlog"
if [[ -n $before ]]; then require_programs "$before/networkservices/cv_network_svc"; fi
require_tools ss python3 bc
if [[ $with_rsyslog == 1 ]]; then require_tools rsyslogd; fi
stop_signal=KILL
make_work held-log-readback
sink=
trap 'release_hold; stop_sink; remove_work' EXIT

listening() {
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' \
    "$1" 2>/dev/null
}
running() { kill -0 "$pid" 2>/dev/null; }
peak_mib() { awk '$1 == "VmHWM:" { printf "%.0f", $2 / 1024 }' "/proc/$pid/status"; }
buffered_files() { compgen -G "$CORVANE_ROOT/corvane/temp/cv_networkservices_backup_*.xml" >/dev/null; }
# The records in the buffer files.
buffered_count() {
  python3 -c 'import glob, sys
print(sum(open(f, "rb").read().count(b"-end</messageText>")
          for f in glob.glob(sys.argv[1] + "/cv_networkservices_backup_*.xml")))' \
    "$CORVANE_ROOT/corvane/temp"
}
# unread PORT: whether a socket of the port holds bytes not read yet.
unread() { ss -Htn "( sport = :$1 )" | awk '$2 != "0" { found = 1 } END { exit !found }'; }
before_deadline() { (($(echo "$(now) < $1" | bc -l))); }

# send_backlog PORT COUNT: COUNT numbered messages over one connection, then until the daemon
# has read them (at most 30 minutes).
send_backlog() {
  python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
count = int(sys.argv[2])
for start in range(0, count, 10000):
    s.sendall(b"".join(b"<13>backlog-%d-end\n" % n for n in range(start, min(count, start + 10000))))
s.close()' "$1" "$2"
  local deadline
  deadline=$(echo "$(now) + 1800" | bc -l)
  while unread "$1" && before_deadline "$deadline"; do sleep 0.2; done
}

# newcomer PORT: the seconds from a new sender's connect until its message is read, or "-".
newcomer() {
  python3 -c 'import socket, subprocess, sys, time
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
    print("-")' "$1" "$cap_seconds"
}

# run PROGRAM COUNT: writes "read_s in_file_s peak_mib stored_s peak_after_mib exit" to
# $work/result ("-" for a wait that reached its cap).
run() {
  local program=$1 count=$2 port started deadline read_s=- file_s=- stored_s=- status=0
  port=$(free_port)
  start_ours "$port" "$program"
  hold_log
  send_backlog "$port" "$count"
  deadline=$(echo "$(now) + 1800" | bc -l)
  while (($(buffered_count) < count)) && before_deadline "$deadline"; do sleep 1; done
  # Its stop, under the held log, leaves what it holds in its buffer files.
  kill -INT "$pid"
  wait "$pid" || true
  "$program" --nodaemon >"$work/service.out" 2>&1 &
  pid=$!
  wait_for "cv_network_svc to listen on port $port" listening "$port"
  sleep "$wait_seconds"
  started=$(now)
  read_s=$(newcomer "$port")
  deadline=$(echo "$started + $cap_seconds" | bc -l)
  while running && before_deadline "$deadline"; do
    if grep -qs "newcomer-end" "$CORVANE_ROOT"/corvane/temp/cv_networkservices_backup_*.xml; then
      file_s=$(echo "$(now) - $started" | bc -l)
      break
    fi
    sleep 0.01
  done
  local peak after
  peak=$(peak_mib)
  release_hold
  started=$(now)
  deadline=$(echo "$started + 1800" | bc -l)
  while running && buffered_files && before_deadline "$deadline"; do sleep 0.2; done
  buffered_files || stored_s=$(echo "$(now) - $started" | bc -l)
  after=$(peak_mib)
  kill -INT "$pid"
  wait "$pid" || status=$?
  pid=
  printf '%s %s %s %s %s %d\n' "$read_s" "$file_s" "$peak" "$stored_s" "$after" "$status" \
    >"$work/result"
}

# start_sink PORT WANTED: the peer rsyslogd forwards to; counts the messages it gets (in
# $work/sink.count, twice a second, with the seconds since it began listening at the last) until
# WANTED have come, then writes those seconds to $work/sink.
start_sink() {
  rm -f "$work/sink" "$work/sink.count"
  python3 -c 'import socket, sys, time
port, wanted, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(8)
began = time.monotonic()
said = began
got = 0
while got < wanted:
    connection, _ = server.accept()
    carry = b""
    while got < wanted:
        data = connection.recv(1 << 20)
        if not data:
            break
        data = carry + data
        # A mark split between two reads is counted once, with the second.
        cut = data.rfind(b"\n") + 1
        got += data[:cut].count(b"-end")
        carry = data[cut:]
        last = time.monotonic() - began
        if time.monotonic() - said > 0.5:
            said = time.monotonic()
            open(out + ".count", "w").write("%d %.3f\n" % (got, last))
open(out + ".count", "w").write("%d %.3f\n" % (got, time.monotonic() - began))
open(out, "w").write("%.3f\n" % (time.monotonic() - began))
time.sleep(3600)' "$1" "$2" "$work/sink" &
  sink=$!
}
stop_sink() {
  if [[ -n $sink ]]; then kill "$sink" 2>/dev/null || true; wait "$sink" 2>/dev/null || true; fi
  sink=
}

# run_rsyslog COUNT: the same for rsyslogd, into $work/result ("in file" and "exit" are "-").
run_rsyslog() {
  local count=$1 port peer dir deadline read_s=- stored_s=-
  port=$(free_port)
  peer=$(free_port)
  dir=$work/rsyslog-$RANDOM$RANDOM
  mkdir -p "$dir"
  printf '%s\n' \
    "global(workDirectory=\"$dir\")" \
    'main_queue(queue.timeoutEnqueue="3600000")' \
    'module(load="imtcp")' \
    "input(type=\"imtcp\" port=\"$port\" address=\"127.0.0.1\")" \
    "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"$peer\" protocol=\"tcp\"" \
    "  queue.type=\"LinkedList\" queue.filename=\"backlog\" queue.spoolDirectory=\"$dir\"" \
    '  queue.size="20000" queue.highWatermark="16000" queue.lowWatermark="4000"' \
    '  queue.maxDiskSpace="8g" queue.maxFileSize="64m" queue.saveOnShutdown="on"' \
    '  queue.timeoutEnqueue="3600000"' \
    '  action.resumeRetryCount="-1" action.resumeInterval="1")' >"$dir/rsyslog.conf"
  rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/rsyslogd.out" 2>&1 &
  pid=$!
  wait_for "rsyslogd to listen on port $port" listening "$port"
  send_backlog "$port" "$count"
  # Its stop saves what its queue holds, in memory too, to its spool folder.
  kill -TERM "$pid"
  wait "$pid" || true
  rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >>"$dir/rsyslogd.out" 2>&1 &
  pid=$!
  wait_for "rsyslogd to listen on port $port" listening "$port"
  sleep "$wait_seconds"
  read_s=$(newcomer "$port")
  local peak after
  peak=$(peak_mib)
  start_sink "$peer" $((count + 1))
  deadline=$(echo "$(now) + 1800" | bc -l)
  # A suspended action of rsyslogd tries its peer again when a message comes, not by itself: a
  # message a second (not counted by the peer) keeps it trying.
  # Until all came, or nothing more came for a minute (what rsyslogd lost never comes).
  local got=0 since
  since=$(now)
  while running && [[ ! -s $work/sink ]] && before_deadline "$deadline"; do
    python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"<13>nudge\n")
s.close()' "$port"
    for _ in 1 2 3 4 5; do
      [[ -s $work/sink ]] && break
      sleep 0.2
    done
    if [[ -s $work/sink.count ]] && (($(cut -d' ' -f1 "$work/sink.count") > got)); then
      got=$(cut -d' ' -f1 "$work/sink.count")
      since=$(now)
    elif ! before_deadline "$(echo "$since + 60" | bc -l)"; then
      break
    fi
  done
  # What never came is said: "stored" is then the time of the last that came.
  if [[ -s $work/sink.count ]]; then read -r got stored_s <"$work/sink.count"; fi
  if [[ -s $work/sink ]]; then stored_s=$(cat "$work/sink"); fi
  if ((got < count + 1)); then
    echo "rsyslogd: $got of $((count + 1)) messages came; stored_s is the time of the last" \
      >>"$work/rsyslog.notes"
  fi
  after=$(peak_mib)
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  stop_sink
  printf '%s - %s %s %s -\n' "$read_s" "$peak" "$stored_s" "$after" >"$work/result"
}

# seconds VALUE CAP: VALUE with two decimals, ">CAP" for a wait that reached its cap, "-" where
# the figure has no meaning.
seconds() {
  if [[ $1 == - ]]; then echo ">$2"; elif [[ $1 == n/a ]]; then echo -; else printf '%.2f' "$1"; fi
}

declare -A stored peaks
show() {
  local who=$1 count=$2 round=$3 read_s file_s peak stored_s after status
  read -r read_s file_s peak stored_s after status <"$work/result"
  if [[ $who == rsyslogd ]]; then file_s=n/a; fi
  printf '%-8s %-8s %-8s %-9s %-10s %-10s %-12s %s\n' "$who" "$count" \
    "$(seconds "$read_s" "$cap_seconds")" "$(seconds "$file_s" "$cap_seconds")" "$peak" \
    "$(seconds "$stored_s" 1800)" "$after" "$status"
  stored[$who-$count-$round]=$stored_s
  peaks[$who-$count-$round]=$peak
}

# ratio FIGURES A B COUNT: the median over the runs of A's figure over B's.
ratio() {
  local -n figures=$1
  local a=$2 b=$3 count=$4 round
  for ((round = 0; round < repeats; round++)); do
    echo "${figures[$a-$count-$round]:--} ${figures[$b-$count-$round]:--}"
  done | python3 -c 'import statistics, sys
r = [float(a) / float(b) for a, b in (l.split() for l in sys.stdin)
     if a != "-" and b != "-" and float(b) > 0]
print("%.2f" % statistics.median(r) if r else "-")'
}

echo "read-back of a backlog under a held output; $repeats runs each (seconds, MiB)"
printf '%-8s %-8s %-8s %-9s %-10s %-10s %-12s %s\n' who count read in_file peak_MiB stored_s \
  peak_after exit
others=()
if [[ -n $before ]]; then others+=(before); fi
if [[ $with_rsyslog == 1 ]]; then others+=(rsyslogd); fi
for count in $counts; do
  for ((round = 0; round < repeats; round++)); do
    run "$service" "$count"
    show ours "$count" "$round"
    if [[ -n $before ]]; then
      run "$before/networkservices/cv_network_svc" "$count"
      show before "$count" "$round"
    fi
    if [[ $with_rsyslog == 1 ]]; then
      run_rsyslog "$count"
      show rsyslogd "$count" "$round"
    fi
  done
done
if [[ -s $work/rsyslog.notes ]]; then cat "$work/rsyslog.notes"; fi
echo "ours over the other, median of the runs: stored_s, and peak MiB while held"
for count in $counts; do
  for other in "${others[@]}"; do
    printf '%-8s %-8s stored %s  peak %s\n' "$other" "$count" \
      "$(ratio stored ours "$other" "$count")" "$(ratio peaks ours "$other" "$count")"
  done
done
