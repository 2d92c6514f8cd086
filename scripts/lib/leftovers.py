"""Run by scripts/check-readme and scripts/check-run: python3 leftovers.py WHAT COMMAND...

Runs COMMAND (no shell) as a child subreaper, so that every process it starts stays below this
one even when its parent ends first (a background job of a shell that ended, a double fork, a
new session). Once COMMAND has ended, what it started has a few seconds to end as well (a
service manager told to shut down); then each process still left is named on standard error as
"WHAT left running after it ended: PID (uid N) COMMAND LINE", and ended with SIGKILL.
SIGTERM, SIGINT and SIGHUP are passed on to COMMAND (timeout(1) ends it that way), and what it
leaves is swept all the same.
Exits with COMMAND's status (128 + N for its signal N); 1 when COMMAND succeeded but left a
process running.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 5


def processes_below(ancestor):
    """{pid: state} of the living processes below `ancestor`, zombies apart."""
    children = {}
    states = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                text = stat.read()
        except OSError:
            continue  # ended meanwhile
        # The name may hold anything, ")" too: the fields start after its last ")".
        fields = text[text.rindex(b")") + 2:].split()
        pid = int(entry)
        states[pid] = fields[0].decode()
        children.setdefault(int(fields[1]), []).append(pid)
    below = {}
    pending = [ancestor]
    while pending:
        for child in children.get(pending.pop(), []):
            pending.append(child)
            if states[child] != "Z":
                below[child] = states[child]
    return below


def reap():
    """Reaps every child of this process that has ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            words = cmdline.read().rstrip(b"\0").split(b"\0")
        with open(f"/proc/{pid}/status", encoding="utf-8", errors="replace") as status:
            uid = next((line.split()[1] for line in status if line.startswith("Uid:")), "?")
    except OSError:
        return f"{pid} (ended meanwhile)"
    line = " ".join(w.decode("utf-8", "replace") for w in words)
    # Shown to whoever reads the check's output: its control bytes as escapes.
    line = "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in line)
    return f"{pid} (uid {uid}) {line}"


def wait_for_end(pids, deadline):
    """Waits until one of `pids` has ended or the deadline has passed."""
    descriptors = []
    for pid in pids:
        try:
            descriptors.append(os.pidfd_open(pid))
        except OSError:
            descriptors = []  # ended meanwhile: look again at once
            break
    try:
        if descriptors:
            select.select(descriptors, [], [], max(0.0, deadline - time.monotonic()))
    finally:
        for descriptor in descriptors:
            os.close(descriptor)


def kill_below(ancestor, pids):
    """SIGKILL to each of `pids` still below `ancestor`: held by a pidfd first, so that a number
    a process ended meanwhile left to another is never signalled."""
    held = {}
    for pid in pids:
        try:
            held[pid] = os.pidfd_open(pid)
        except OSError:
            pass  # ended meanwhile
    try:
        below = processes_below(ancestor)
        for pid, descriptor in held.items():
            if pid in below:
                try:
                    signal.pidfd_send_signal(descriptor, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    finally:
        for descriptor in held.values():
            os.close(descriptor)


def main(what, command):
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1) != 0:
        print(f"leftovers: cannot become a child subreaper: {os.strerror(ctypes.get_errno())}",
              file=sys.stderr)
        return 1
    child = subprocess.Popen(command)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda received, _: child.send_signal(received))
    status = child.wait()
    status = 128 - status if status < 0 else status

    me = os.getpid()
    deadline = time.monotonic() + GRACE_SECONDS
    while True:
        reap()
        left = processes_below(me)
        if not left or time.monotonic() >= deadline:
            break
        wait_for_end(left, deadline)
    has_left_some = bool(left)
    for pid in left:
        print(f"{what} left running after it ended: {describe(pid)}", file=sys.stderr)
    # What a killed process starts or leaves comes here too: until nothing is left.
    while left:
        kill_below(me, left)
        time.sleep(0.05)  # the kernel's end of the killed, then their reaping
        reap()
        left = processes_below(me)
    return status if status != 0 or not has_left_some else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
