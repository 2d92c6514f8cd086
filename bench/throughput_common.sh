# Shared by the end-to-end benchmark scripts that run cv_network_svc beside a peer daemon.
# Sourced, not run; the scripts run from the top of the tree.

now() { date +%s.%N; }

# require_programs PROGRAM...: each must be an executable of the build.
require_programs() {
  local program
  for program; do
    [[ -x $program ]] || { echo "missing $program: build with scripts/build release" >&2; exit 2; }
  done
}

# require_tools TOOL...: each must be on the PATH.
require_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 2; }
  done
}

# make_work NAME: a fresh temporary folder in $work; at exit the daemon whose process ID $pid
# holds is sent $stop_signal (TERM unless set) and the folder is removed.
make_work() {
  work=$(mktemp -d "/tmp/corvane-$1-XXXXXX")
  pid=
  trap remove_work EXIT
}
remove_work() {
  if [[ -n $pid ]]; then
    kill "-${stop_signal:-TERM}" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [[ -n ${before_source:-} ]]; then
    git worktree remove --force "$before_source" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}

# build_before REVISION TARGET...: a Release build of the tree at REVISION (the code before a
# change), from a git worktree of its own in $work, of the targets named; its folder in $before.
# Built with CORVANE_JOBS jobs, as scripts/build does; ccache makes a second run quick. The
# worktree goes with $work.
build_before() {
  local revision=$1
  shift
  local commit
  commit=$(git rev-parse --verify "$revision^{commit}") ||
    { echo "no revision $revision" >&2; exit 2; }
  before_source=$work/before-source
  before=$work/before-build
  git worktree add --detach "$before_source" "$commit" >/dev/null 2>&1 ||
    { echo "git worktree add $revision failed" >&2; exit 2; }
  echo "building the code before ($revision, ${commit:0:12}) into $before"
  CORVANE_BUILD_DIR=$before "$before_source/scripts/build" release "$@" >"$work/before-build.log" 2>&1 ||
    { tail -20 "$work/before-build.log" >&2; echo "the build of $revision failed" >&2; exit 2; }
}

# A port that no TCP or UDP socket of this machine uses, listening or not, below the range the
# system hands out to clients (32768 up): a load generator's own sockets would take those.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    if ! ss -Hanut "( sport = :$port )" | grep -q .; then echo "$port"; return; fi
  done
}

# wait_for DESCRIPTION COMMAND...: until the command succeeds, at most 20 s.
wait_for() {
  local what=$1; shift
  for _ in $(seq 400); do "$@" && return 0; sleep 0.05; done
  echo "timed out waiting for $what" >&2
  return 1
}

# events IDS: how many records with one of the event IDs (e.g. "600,601") the event store of
# $CORVANE_ROOT holds; cveventlog of the build in $build reads them.
events() {
  { "$build/platform/cveventlog" --id "$1" -o short 2>/dev/null || true; } | wc -l
}

# per_second COUNT SECONDS: COUNT in SECONDS as a whole rate (0 when no time passed).
per_second() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }

# print_ratios FIGURES OURS PEER KINDS RATES: one line per kind and rate with
# FIGURES[OURS-kind-rate] / FIGURES[PEER-kind-rate]; FIGURES names an associative array, a rate
# of 0 shows as "max".
print_ratios() {
  local -n figures=$1
  local ours=$2 peer=$3 kind rate
  for kind in $4; do
    for rate in $5; do
      awk -v a="${figures[$ours-$kind-$rate]:-0}" -v b="${figures[$peer-$kind-$rate]:-0}" \
        -v k="$kind" -v r="${rate/#0/max}" 'BEGIN { printf "%-4s %8s  %.2f\n", k, r, (b > 0 ? a / b : 0) }'
    done
  done
}

ours_listening() { [[ $(events 112) -ge 2 ]]; }

# start_ours PORT [PROGRAM]: cv_network_svc of this build ($service), or PROGRAM, on a root of its
# own in $work, its process ID in $pid; $target names its event store for syslog_bench --watch.
start_ours() {
  local port=$1 program=${2:-$service} hex
  hex=$(printf '%08x' "$port")
  export CORVANE_ROOT=$work/root-$RANDOM$RANDOM
  mkdir -p "$CORVANE_ROOT"
  # The demo configuration with the bench's port, every message let through and written.
  sed -e "s/^\"port_udp\"=.*/\"port_udp\"=dword:$hex/" \
      -e "s/^\"port_tcp\"=.*/\"port_tcp\"=dword:$hex/" \
      -e 's/^"syslog_maxmessages"=.*/"syslog_maxmessages"=dword:ffffffff/' \
      -e 's/^"evt_type"=.*/"evt_type"=dword:00000002/' \
      -e 's/^"syslog_level_debug"=.*/"syslog_level_debug"="Information"/' \
      networkservices/demo/cv_network_svc_demo.reg > "$work/bench.reg"
  "$cvreg" import "$work/bench.reg" >/dev/null
  "$program" --nodaemon >"$work/service.out" 2>&1 &
  pid=$!
  wait_for "cv_network_svc to listen on port $port" ours_listening
  target=(--watch store --path "$CORVANE_ROOT/eventlog/Application.evtlog")
}

# hold_log: a second process holds the write lock of the event log of $CORVANE_ROOT (in BEGIN
# IMMEDIATE), as a reader of the logs' group may, its process ID in $holder, until release_hold;
# make_work must have run.
holder=
log_held() { [[ -e $work/held ]]; }
hold_log() {
  rm -f "$work/held"
  python3 -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
open(sys.argv[2], "w").close()
time.sleep(3600)' "$CORVANE_ROOT/eventlog/Application.evtlog" "$work/held" &
  holder=$!
  wait_for "the event log to be held" log_held
}
release_hold() {
  if [[ -n $holder ]]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  holder=
}
