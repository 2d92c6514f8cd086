"""Standard output for the scripts written in Python, as the built programs keep theirs: a write
there that fails (a full disk, a file size limit, a closed output) is said on standard error, and
the script ends with 1, or with its own status when that is a failure already; a reader that went
away (EPIPE) ended the output as it chose, which is no failure and says nothing. Python alone
would print a traceback for either, or end with 120 when its last block fails as it ends.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
    import standard_output
    standard_output.run(main)  # main() returns the exit status; run() ends the script
"""
import errno
import os
import sys


class OutputFailed(Exception):
    def __init__(self, error):
        super().__init__(error.strerror)
        self.errno = error.errno
        self.strerror = error.strerror


class _Watched:
    """Standard output whose failed writes are told apart from the script's other errors."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as error:
            raise OutputFailed(error) from error

    def flush(self):
        try:
            self._stream.flush()
        except OSError as error:
            raise OutputFailed(error) from error

    def __getattr__(self, name):
        return getattr(self._stream, name)


def run(main):
    name = os.path.basename(sys.argv[0])
    was_closed = sys.stdout is None
    if was_closed:
        # Python leaves a closed descriptor 1 alone and drops what is printed. /dev/null opened
        # for reading takes the number, so that no file the script opens gets it, and every
        # write there fails as on the closed one.
        taken = os.open(os.devnull, os.O_RDONLY)
        if taken != 1:
            os.dup2(taken, 1)
            os.close(taken)
        sys.stdout = open(1, "w", encoding="utf-8", closefd=False)
    sys.stdout = _Watched(sys.stdout)
    status = 0
    try:
        try:
            status = main()
        except SystemExit as end:
            status = end.code
        sys.stdout.flush()
    except OutputFailed as failed:
        if failed.errno != errno.EPIPE:
            if was_closed and failed.errno == errno.EBADF:
                print(f"{name}: standard output is closed; what {name} had to show is lost",
                      file=sys.stderr)
            else:
                print(f"{name}: write standard output: {failed.strerror}; what it holds is "
                      "incomplete", file=sys.stderr)
            if status in (0, None):
                status = 1
        # Python writes what it still holds once more as it ends: into /dev/null, not again into
        # the output that failed.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    sys.exit(status)
