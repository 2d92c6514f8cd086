"""Run by scripts/check-readme: python3 terminal_steps.py PAGE...

Prints, one a line as PAGE:LINE: STEP: WHY, every documented step (an indented or fenced code
line, or an inline code span) that runs a program as another account on the caller's terminal:
runuser or su without a pty of its own (--pty, -P), sudo -u, doas -u, pkexec --user, setpriv
with other ids, chroot --userspec, capsh --user or --uid, start-stop-daemon --chuid without
--background, nsenter --setuid or --user (or --all), unshare --setuid or --setgid, chpst -u,
gosu, su-exec, s6-setuidgid, setuidgid, s6-applyuidgid, and systemd-run --uid (or -p User=)
with --pipe or --scope. Such a process gets the caller's terminal as its controlling terminal
or its descriptors 0-2: it can hold the step, read what the caller types and push input into
the caller's shell (TIOCSTI).
Any word of a command may start such a step, since another command may run the rest (timeout -s
KILL 5, xargs, find -exec, flock FILE), and so may a word of several words, which a command
may run as a text (sh -c and su -c wherever they stand, eval, watch, env -S).
A bare name (`runuser`, `sudo -u`) without anything it runs is a mention, not a step.
Exits 0 when it could read every page, whatever it found.
"""

import os
import re
import shlex
import sys

import standard_output

# What may stand before a command without being it.
WRAPPERS = {"!", "if", "then", "else", "elif", "do", "while", "until", "time", "exec", "command",
            "nohup", "env", "nice", "ionice", "stdbuf", "timeout", "{"}
SEPARATORS = {";", "&", "&&", "|", "||", "(", ")", ";;", "|&", "`", "$("}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
SWITCHERS = {"runuser", "su", "sudo", "doas", "pkexec", "setpriv", "chroot", "capsh",
             "start-stop-daemon", "nsenter", "unshare", "chpst", "systemd-run", "s6-applyuidgid"}
# Programs that always run what follows them as the account they are given.
ALWAYS_SWITCH = {"gosu", "su-exec", "s6-setuidgid", "setuidgid"}
OTHER_IDS = ("--reuid", "--ruid", "--euid", "--regid", "--rgid", "--egid", "--init-groups")


def code_pieces(lines):
    """(line number, code) for every code line and inline code span of a Markdown page."""
    fenced = False
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    ") or line.startswith("\t"):
            yield number, line.strip()
            continue
        for span in re.findall(r"`([^`]+)`", line):
            yield number, span


def words_of(code):
    # A comment starts only at a word's start ("sudo -u#65534" is one word), and may hold quotes.
    code = re.sub(r"(^|\s)#.*$", "", code)
    lexer = shlex.shlex(code.replace("$(", " ( "), posix=True, punctuation_chars=";&|()`")
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        return list(lexer)
    except ValueError:  # an open quote: a fragment, taken word by word
        return code.split()


def commands(words):
    """The simple commands among `words`, each as its words from the command name on."""
    current = []
    for word in words + [";"]:
        if word in SEPARATORS:
            while current and (current[0] in WRAPPERS or ASSIGNMENT.match(current[0])
                               or (current[0].startswith("-") and len(current) > 1)
                               or re.fullmatch(r"[0-9]+[smhd]?", current[0])):
                current.pop(0)  # "timeout 5", "env -i", "NAME=value"
            if current:
                yield current
            current = []
        else:
            current.append(word)


def has_short(args, letter):
    return any(re.fullmatch(r"-[A-Za-z]*" + letter + r"[A-Za-z]*", a) or
               re.fullmatch(r"-" + letter + r"\S+", a) for a in args)


def has_long(args, *names):
    return any(a == n or a.startswith(n + "=") for a in args for n in names)


def steps(words):
    """Every command among `words` and among the texts they may run, each from every word on: a
    word inside a command may be the start of one that command runs, and a word of several words
    may be a text a command runs (sh -c and su -c anywhere in the command, eval, watch, env -S)."""
    for command in commands(words):
        for start in range(len(command)):
            yield command[start:]
        for word in command:
            inner = words_of(word)
            if len(inner) > 1:
                yield from steps(inner)


def problem(words):
    name, args = os.path.basename(words[0]), words[1:]
    if name not in SWITCHERS | ALWAYS_SWITCH:
        return None
    # A mention: options alone, nothing to run or become.
    if all(a.startswith("-") for a in args):
        return None
    if name in ALWAYS_SWITCH:
        return name + " runs the account's process on the caller's terminal"
    if name in ("runuser", "su"):
        options = args[:args.index("--")] if "--" in args else args
        if "--pty" in options or has_short(options, "P"):
            return None
        return name + " without a pty of its own (--pty) runs the account's process on the caller's terminal"
    if name in ("sudo", "doas"):
        if has_short(args, "u") or any(a == "--user" or a.startswith("--user=") for a in args):
            return name + " -u runs the account's process on the caller's terminal and has no pty of its own"
        return None
    if name == "pkexec":
        if "--user" in args:
            return "pkexec --user runs the account's process on the caller's terminal"
        return None
    if name == "chroot":
        if has_long(args, "--userspec"):
            return "chroot --userspec runs the account's process on the caller's terminal"
        return None
    if name == "capsh":
        if has_long(args, "--user", "--uid"):
            return "capsh --user runs the account's process on the caller's terminal"
        return None
    if name == "start-stop-daemon":
        if (has_short(args, "c") or has_long(args, "--chuid")) and not (
                has_short(args, "b") or "--background" in args):
            return ("start-stop-daemon --chuid without --background runs the account's process "
                    "on the caller's terminal")
        return None
    if name == "nsenter":
        if has_short(args, "S") or has_long(args, "--setuid"):
            return "nsenter --setuid runs the account's process on the caller's terminal"
        # Root of a user namespace an account made is that account outside it.
        if has_short(args, "U") or has_short(args, "a") or has_long(args, "--user", "--all"):
            return ("nsenter --user runs the process as the owner of the namespace it enters, "
                    "on the caller's terminal")
        return None
    if name == "unshare":
        if has_short(args, "S") or has_short(args, "G") or has_long(args, "--setuid", "--setgid"):
            return ("unshare --setuid or --setgid runs the account's process on the caller's "
                    "terminal")
        return None
    if name == "chpst":
        if has_short(args, "u"):
            return "chpst -u runs the account's process on the caller's terminal"
        return None
    if name == "s6-applyuidgid":
        if has_short(args, "u") or has_short(args, "g") or has_short(args, "U"):
            return "s6-applyuidgid runs the account's process on the caller's terminal"
        return None
    if name == "systemd-run":
        options = args[:args.index("--")] if "--" in args else args
        sets_user = has_long(options, "--uid") or any(
            a.startswith(("User=", "-pUser=", "--property=User=")) for a in options)
        if sets_user and ("--pipe" in options or has_short(options, "P")):
            return ("systemd-run --uid with --pipe hands the caller's terminal to the account's "
                    "process")
        if sets_user and "--scope" in options:
            return "systemd-run --scope --uid runs the account's process on the caller's terminal"
        return None
    if any(a.startswith(OTHER_IDS) for a in args):
        return "setpriv with other ids runs that account's process on the caller's terminal"
    return None


def main(pages):
    for page in pages:
        with open(page, encoding="utf-8") as text:
            lines = text.read().splitlines()
        for number, code in code_pieces(lines):
            for command in steps(words_of(code)):
                why = problem(command)
                if why:
                    print(f"{page}:{number}: {code}: {why}; give it a pty of its own "
                          "(runuser --pty) or use a command that acts through descriptors")
                    break
    return 0


if __name__ == "__main__":
    standard_output.run(lambda: main(sys.argv[1:]))
