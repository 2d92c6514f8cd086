"""Run by scripts/wait-event: python3 wait_records.py SOURCE ID COUNT AFTER SECONDS

Follows the event log (cveventlog --follow, from PATH) for records of SOURCE numbered after
AFTER, for SECONDS at most, and counts each record of event ID once, when it is first read: a
record the log drops later (to keep within its size) still counts. Gives up at once when it reads
a record of event 111, 118 or 119 (a receiver that cannot start) or when the log cannot be read
for want of access (code 5); another failure of the reader starts it again, and its record
numbers tell what was read already.

Prints key=value lines on standard output:
  state=met|receivers|unreadable|limit
  seen=N       records of event ID counted
  receivers=N  records of a receiver that cannot start read
  dropped=A-B,...  records numbered after AFTER that the log dropped (or lost to a clear) before
               they were read, whatever their event: those of event ID among them are not counted
  missing=1    at the limit, the log does not exist yet
and on standard error the reader's last failure, or what it said of a log that does not exist.
"""

import ctypes
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import time

RECEIVER_FAILURES = {111, 118, 119}
# cveventlog --follow says so of records removed before it could show them.
REMOVED = re.compile(r"^cveventlog: [0-9]+ records? of the log .* were removed before they could "
                     r"be shown \(records ([0-9]+) to ([0-9]+)")


def run_reader(args):
    """(exit status, standard output, standard error) of a one-off cveventlog."""
    done = subprocess.run(["cveventlog", "--no-pager"] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, errors="replace", check=False)
    return done.returncode, done.stdout, done.stderr


def holds(number):
    """Whether the log holds record `number`; None when it cannot tell."""
    status, _, error = run_reader(["-o", "json", "--record", str(number)])
    if status == 0:
        return True
    return False if " any more " in error else None


def dropped_before(after):
    """The range of records numbered after `after` the log no longer holds, or None. Numbers have
    no gaps but where the oldest went, so the oldest held is found by halving."""
    if after < 0 or holds(after + 1) is not False:
        return None
    status, out, _ = run_reader(["-o", "json", "-n", "1"])
    match = re.match(r'\{"record":([0-9]+),', out) if status == 0 else None
    if not match:
        return None
    low, high = after + 1, int(match.group(1))  # `low` is gone, `high` is held
    while high - low > 1:
        middle = (low + high) // 2
        if holds(middle):
            high = middle
        else:
            low = middle
    return after + 1, low


PR_SET_PDEATHSIG = 1


def end_with_parent():
    """Asks for SIGTERM when the parent ends: a wait-event stopped by a signal would leave this
    process and its reader running until the time limit."""
    parent = os.getppid()
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:  # it ended before the request took
        os._exit(1)


class Follower:
    """One cveventlog --follow, its output read line by line as it comes."""

    def __init__(self, source, event_id):
        self.process = subprocess.Popen(
            ["cveventlog", "--follow", "--no-pager", "-o", "json", "--source", source, "--id",
             f"{event_id},111,118,119"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=end_with_parent)
        self.buffer = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)

    def lines(self, deadline):
        """The lines it writes until it ends (then None) or the deadline passes (then stops)."""
        while True:
            newline = self.buffer.find(b"\n")
            if newline >= 0:
                line, self.buffer = self.buffer[:newline], self.buffer[newline + 1:]
                yield line.decode("utf-8", "replace")
                continue
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                return
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                if self.buffer:
                    yield self.buffer.decode("utf-8", "replace")
                    self.buffer = b""
                yield None
                return
            self.buffer += chunk

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        self.selector.close()
        self.process.stdout.close()


def main(source, event_id, count, after, seconds):
    end_with_parent()
    # Dropped before the follower could list them: said by their numbers. (A follower started
    # again after a failure lists what the log holds then; what went in between is not said.)
    dropped = [gone] if (gone := dropped_before(after)) else []
    # The limit counts from the follower's start: looking back above takes a dozen reads of a
    # log at most, which a slow machine should not take from the wait.
    deadline = time.monotonic() + seconds
    last = after  # the highest record number read of those followed
    seen = receivers = 0
    missing = ""
    state = "limit"
    while True:
        follower = Follower(source, event_id)
        problem = ""
        for line in follower.lines(deadline):
            if line is None:
                break
            if line.startswith('{"record":'):
                try:
                    record = json.loads(line)
                except ValueError:
                    continue  # cut short by the follower's end
                number = record["record"]
                if number <= last:
                    continue
                last = number
                if record["eventId"] in RECEIVER_FAILURES:
                    receivers += 1
                    state = "receivers"
                    break
                seen += 1
                if seen >= count:
                    state = "met"
                    break
                continue
            removed = REMOVED.match(line)
            if removed:
                first, end = max(int(removed.group(1)), after + 1), int(removed.group(2))
                if first <= end:
                    dropped.append((first, end))
                last = max(last, end)
            elif line.startswith("cveventlog: waiting for the event log"):
                missing = line.split("; Ctrl+C", 1)[0]
            elif line:
                problem += line + "\n"
        follower.stop()
        if state != "limit":
            break
        if "(code 5)" in problem:
            state = "unreadable"
            break
        if time.monotonic() >= deadline:
            break
        # The reader failed before the limit: again, after a pause that keeps a failure at
        # once from spinning.
        time.sleep(0.2)
    print(f"state={state}")
    print(f"seen={seen}")
    print(f"receivers={receivers}")
    if dropped:
        print("dropped=" + ",".join(f"{a}-{b}" if a != b else f"{a}" for a, b in dropped))
    if state == "limit" and not problem:
        # Whether the log exists by now: the follower may not have said yet that it waits for it.
        status, _, error = run_reader(["-o", "json", "-n", "1"])
        if status != 0 and "(code 2)" in error:
            print("missing=1")
            problem = (missing or error.rstrip("\n")) + "\n"
    sys.stderr.write(problem)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                  float(sys.argv[5])))
