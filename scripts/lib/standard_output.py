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


def visible_text(text):
    """The text (a str, its undecodable bytes kept as surrogateescape does, or bytes) as a
    terminal may be shown it: each control byte (the tab aside), each byte past ASCII and a
    backslash before an "x" as "\\xNN", as the shell scripts' visible_text writes it. For a word
    of a command line that a script echoes: it may be a name an account chose."""
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    shown = []
    for at, byte in enumerate(data):
        is_escape_start = byte == 0x5C and data[at + 1:at + 2] == b"x"
        if byte == 0x09 or (0x20 <= byte < 0x7F and not is_escape_start):
            shown.append(chr(byte))
        else:
            shown.append("\\x%02X" % byte)
    return "".join(shown)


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
