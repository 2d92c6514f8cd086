#!/usr/bin/env bash
# cveventlog's listing of logs of 20 MiB and 256 MiB (records of the size the syslog worker
# writes, eventlog_fill): time to its first line, time to its end and peak memory of a whole
# listing into a pipe, and the time until it ends on a terminal whose pager quits after its first
# 100 bytes; this tree beside an earlier commit, in one run on the same machine.
#
#   bench/eventlog_listing.sh BASE_COMMIT [ROUNDS] [MIB...]   (ROUNDS default 1; MIB 20 256)
#
# The earlier commit is checked out with `git worktree add` into a temporary folder and its
# cveventlog built there (Release); both tools then read the same logs in turns, ROUNDS times,
# and the medians and their ratio (this tree over the earlier one) are printed. Build jobs:
# CORVANE_JOBS (default 4).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1000 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 2 ]; then whole_number ROUNDS "$2"; fi
for mib in "${@:3}"; do whole_number MIB "$mib"; done
cd "$(dirname "$0")/.."
base=${1:?usage: bench/eventlog_listing.sh BASE_COMMIT [ROUNDS] [MIB...]}
rounds=${2:-1}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(20 256)
export CORVANE_JOBS=${CORVANE_JOBS:-4}
work=$(mktemp -d)
trap 'git worktree remove --force "$work/before" 2>/dev/null || true; rm -rf "$work"' EXIT

git worktree add --detach "$work/before" "$base" >/dev/null 2>&1
(cd "$work/before" && scripts/build release cveventlog >/dev/null)
scripts/build release cveventlog eventlog_fill >/dev/null

for mib in "${sizes[@]}"; do
  mkdir -p "$work/root-$mib"
  records=$(build/release/bench/eventlog_fill "$work/root-$mib/eventlog" "$mib")
  echo "log of $mib MiB: $records records" >&2
done

python3 - "$work" "$rounds" "${sizes[@]}" <<'PY'
import os, pty, statistics, subprocess, sys, time

work, rounds, sizes = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
tools = {"before": f"{work}/before/build/release/platform/cveventlog",
         "after": "build/release/platform/cveventlog"}

def whole(tool, root):
    """Seconds to the first byte and to the end, and peak memory (MiB), of a whole listing."""
    env = dict(os.environ, CORVANE_ROOT=root)
    start = time.monotonic()
    child = subprocess.Popen([tool, "-o", "short"], stdout=subprocess.PIPE, env=env)
    first = None
    while chunk := child.stdout.read1(1 << 20):
        if first is None:
            first = time.monotonic() - start
    _, status, usage = os.wait4(child.pid, 0)
    end = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{tool}: exit status {child.returncode}")
    return first, end, usage.ru_maxrss / 1024

def pager_quits(tool, root):
    """Seconds until the tool ends on a terminal whose pager quits after 100 bytes."""
    env = dict(os.environ, CORVANE_ROOT=root, PAGER="head -c 100", TERM="xterm")
    for name in ("SUDO_UID", "PKEXEC_UID", "DOAS_USER"):
        env.pop(name, None)
    main, side = pty.openpty()
    start = time.monotonic()
    child = subprocess.Popen([tool], stdin=side, stdout=side, stderr=side, env=env,
                             start_new_session=True)
    os.close(side)
    while True:
        try:
            if not os.read(main, 65536):
                break
        except OSError:  # the terminal's last writer went
            break
    child.wait()
    os.close(main)
    return time.monotonic() - start

results = {}
for r in range(rounds):
    for mib in sizes:
        root = f"{work}/root-{mib}"
        for side, tool in tools.items():
            first, end, peak = whole(tool, root)
            quit = pager_quits(tool, root)
            for name, value in (("first line s", first), ("whole listing s", end),
                                ("peak memory MiB", peak), ("pager quits: ends after s", quit)):
                results.setdefault((mib, name), {}).setdefault(side, []).append(value)

print(f"{'log':>8} {'figure':28} {'before':>10} {'after':>10} {'after/before':>13}")
for (mib, name), sides in results.items():
    before = statistics.median(sides["before"])
    after = statistics.median(sides["after"])
    print(f"{mib + ' MiB':>8} {name:28} {before:10.3f} {after:10.3f} {after / before:13.3f}")
PY
