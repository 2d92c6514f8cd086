"""Run by scripts/check-readme: python3 terminal_steps.py PAGE...

Prints, one a line as PAGE:LINE: STEP: WHY, every documented step (an indented or fenced code
line, or an inline code span) that runs a program as another account on the caller's terminal:
runuser or su without a pty of its own (--pty, -P), sudo -u, doas -u, pkexec --user, and
setpriv with other ids. Such a process gets the caller's terminal as its controlling terminal and
its descriptors 0-2: it can hold the step and push input into the caller's shell (TIOCSTI).
A bare name (`runuser`, `sudo -u`) without anything it runs is a mention, not a step.
Exits 0 when it could read every page, whatever it found.
"""

import os
import re
import shlex
import sys

# What may stand before a command without being it.
WRAPPERS = {"!", "if", "then", "else", "elif", "do", "while", "until", "time", "exec", "command",
            "nohup", "env", "nice", "ionice", "stdbuf", "timeout", "{"}
SEPARATORS = {";", "&", "&&", "|", "||", "(", ")", ";;", "|&", "`", "$("}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
SWITCHERS = {"runuser", "su", "sudo", "doas", "pkexec", "setpriv"}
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
    lexer = shlex.shlex(code.replace("$(", " ( "), posix=True, punctuation_chars=";&|()`")
    lexer.whitespace_split = True
    lexer.commenters = "#"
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
    return any(re.fullmatch(r"-[A-Za-z]*" + letter + r"[A-Za-z]*", a) for a in args)


def problem(words):
    name, args = os.path.basename(words[0]), words[1:]
    if name not in SWITCHERS:
        return None
    # A mention: options alone, nothing to run or become.
    if all(a.startswith("-") for a in args):
        return None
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
    if any(a.startswith(OTHER_IDS) for a in args):
        return "setpriv with other ids runs that account's process on the caller's terminal"
    return None


def main(pages):
    for page in pages:
        with open(page, encoding="utf-8") as text:
            lines = text.read().splitlines()
        for number, code in code_pieces(lines):
            for command in commands(words_of(code)):
                why = problem(command)
                if why:
                    print(f"{page}:{number}: {code}: {why}; give it a pty of its own "
                          "(runuser --pty) or use a command that acts through descriptors")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
