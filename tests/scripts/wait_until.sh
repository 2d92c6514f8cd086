#!/usr/bin/env bash
# scripts/wait-until ends: at once when the command succeeds, at its limit saying what did not
# happen, and at once saying so when the process it waits on has ended.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
wait_until=$source/scripts/wait-until
status=0
fail() { echo "wait_until: $*" >&2; status=1; }

started=$SECONDS
"$wait_until" 5 "true" true || fail "a command that succeeds did not end the wait"
code=0
out=$("$wait_until" 1 "the impossible" false 2>&1) || code=$?
[[ $code -eq 1 && $out == "wait-until: the impossible did not happen within 1 seconds" ]] ||
  fail "at the limit: status $code, \"$out\""
sleep 0 &
ended=$!
wait "$ended"
code=0
out=$("$wait_until" 60 "the first cycle" --while "$ended" false 2>&1) || code=$?
[[ $code -eq 1 && $out == *"gave up waiting for the first cycle: process $ended has ended" ]] ||
  fail "after the process ended: status $code, \"$out\""
((SECONDS - started < 30)) || fail "the waits took $((SECONDS - started)) s"
# "--" ends the options: first, and before the COMMAND (also after --while PID).
for args in "-- 5 done true" "5 done -- true" "-- 5 done --while $$ -- true"; do
  # shellcheck disable=SC2086 # the words of each case
  "$wait_until" $args || fail "wait-until $args did not end the wait"
done
code=0
out=$("$wait_until" 5 "x" -- 2>&1) || code=$?
[[ $code -eq 2 && $out == "wait-until: needs"* ]] || fail "nothing after \"--\": status $code, \"$out\""
code=0
"$wait_until" soon "x" true 2>/dev/null || code=$?
[[ $code -eq 2 ]] || fail "a limit that is no number: status $code, not 2"
# A command that cannot be run is said at once, not waited on for the whole limit.
started=$SECONDS
code=0
out=$("$wait_until" 60 "the port" no-such-command-here 2>&1) || code=$?
[[ $code -eq 2 && $out == "wait-until: COMMAND \"no-such-command-here\" is not found"* ]] ||
  fail "a command that is not found: status $code, \"$out\""
((SECONDS - started < 30)) || fail "a command that is not found was waited on"
[[ $status -eq 0 ]] && echo "wait_until: every wait ended as it should"
exit "$status"
