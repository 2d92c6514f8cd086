#!/usr/bin/env bash
# scripts/check-run fails when scripts/run leaves a process running (a job of its shell, one in a
# session of its own), names each and ends it, and passes when everything it started ended with
# it; scripts/lib/leftovers.py, which check-readme runs each snippet under, keeps the command's
# own exit status and waits a moment for what is about to end.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/corvane-leftovers-XXXXXX)
marker=corvane-leftover-$$-$RANDOM
# A process of this test: a shell whose command line holds this run's own marker.
started() { pgrep -f -- "$marker" || true; }
cleanup() {
  local pid
  for pid in $(started); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() { echo "leftovers: $*" >&2; status=1; }
still_running() { [[ -n $(started) ]]; }
# long NAME: a command line that runs for minutes, named by the marker and NAME.
long() { echo "bash -c 'sleep 600; :' $marker-$1"; }

# A copy of the scripts, scripts/run replaced by one that leaves what it starts.
mkdir "$work/tree"
cp -r "$source/scripts" "$work/tree/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/install-deps"
write_run() { printf '#!/usr/bin/env bash\n%s\n' "$1" >"$work/tree/scripts/run"; }

write_run "$(long job) & (setsid $(long session) &); echo started"
code=0
out=$(cd "$work/tree" && timeout 300 scripts/check-run 2>&1) || code=$?
[[ $code -eq 1 ]] || fail "check-run exited $code, not 1, with processes left: $out"
for left in job session; do
  [[ $out == *"scripts/run left running after it ended: "*"$marker-$left"* ]] ||
    fail "the $left left was not named: $out"
done
[[ $out == *"check-run: scripts/run left processes running (above)"* ]] || fail "no verdict: $out"
! still_running || fail "what scripts/run left still runs after check-run"

# What ends with it, or within a moment after (a manager told to stop), is no leftover.
write_run "$(long waited) & kill %1; wait; (sleep 1 &); echo done"
code=0
out=$(cd "$work/tree" && timeout 300 scripts/check-run 2>&1) || code=$?
[[ $code -eq 0 ]] || fail "check-run exited $code with nothing left: $out"
[[ $out != *"left running"* ]] || fail "named a process that ended: $out"

# The command's own status is kept, whatever it leaves.
code=0
python3 "$source/scripts/lib/leftovers.py" test bash -c "exit 3" || code=$?
[[ $code -eq 3 ]] || fail "leftovers.py exited $code for a command that exited 3"
code=0
err=$(python3 "$source/scripts/lib/leftovers.py" test bash -c "($(long status) &)" 2>&1) ||
  code=$?
[[ $code -eq 1 && $err == *"test left running after it ended: "* ]] ||
  fail "leftovers.py exited $code for a command that succeeded but left a process: $err"
! still_running || fail "a process leftovers.py named still runs"

[[ $status -eq 0 ]] && echo "leftovers: every process left was named and ended"
exit "$status"
