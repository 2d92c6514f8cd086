"""Run by scripts/check-readme: python3 terminal_steps.py PAGE...

Prints, one a line as PAGE:LINE: STEP: WHY, every documented step (an indented code line, a
line fenced by ``` or ~~~, or an inline code span, also one that goes on over two lines of its
paragraph or is HTML's <code>) that runs a program as another account on the caller's terminal:
runuser or su without a pty of its own (--pty, -P), sudo -u, doas -u, pkexec --user, setpriv
with other ids, chroot --userspec, capsh --user or --uid, start-stop-daemon --chuid without
--background, nsenter --setuid or --user (or --all), unshare --setuid or --setgid, chpst -u,
gosu, su-exec, s6-setuidgid, setuidgid, s6-applyuidgid, login -f, and systemd-run --uid (or -p
User=) with --pipe or --scope. A long option counts also cut short (--reu= for --reuid=), as
getopt_long takes any start of it. Such a process gets the caller's terminal as its controlling terminal
or its descriptors 0-2: it can hold the step, read what the caller types and push input into
the caller's shell (TIOCSTI).
Any word of a command may start such a step, since another command may run the rest (timeout -s
KILL 5, xargs, find -exec, flock FILE), and so may a word of several words, which a command
may run as a text (sh -c and su -c wherever they stand, eval, watch, env -S), and so may the
value of an alias or a variable (alias peek='runuser ...'); a name an alias gives a switch is
that switch.
A switch that names the account is a step also without a command to run: capsh, unshare,
nsenter, sudo -i or -s and doas -s then start a shell as that account. A bare name (`runuser`,
`sudo -u`, `capsh --user`) that names no account is a mention, not a step. So is a python -c,
perl -e or ruby -e text that sets a uid, and a switch named through a variable: one the page
assigns (`as=runuser; $as -u ...`), or an unknown one given the options of a switch
(`$SUDO -u ACCOUNT ...`). A line ended by a backslash goes on in the next line of its block; a
prompt (`$ `, `# `, `root@host:~# `) before a command is no part of it, and a whole-line comment
is read as a command too (in a console's transcript it is root's prompt).
Exits 0 when it could read every page, whatever it found.
"""

import html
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
             "start-stop-daemon", "nsenter", "unshare", "chpst", "systemd-run", "s6-applyuidgid",
             "login"}
# Programs that always run what follows them as the account they are given.
ALWAYS_SWITCH = {"gosu", "su-exec", "s6-setuidgid", "setuidgid"}
OTHER_IDS = ("--reuid", "--ruid", "--euid", "--regid", "--rgid", "--egid", "--init-groups")


# An inline code span, which may go on over the lines of its paragraph: `code`, ``code``, or
# HTML's <code>...</code>.
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)|<code(?:\s[^>]*)?>(.*?)</code\s*>",
                       re.S | re.I)


def spans(first, paragraph):
    """(line number, code) for every inline code span of `paragraph` (its lines joined by line
    feeds), which starts at line `first`."""
    for found in CODE_SPAN.finditer(paragraph):
        code = found.group(2) if found.group(2) is not None else html.unescape(
            re.sub(r"<[^>]*>", "", found.group(3)))
        yield first + paragraph.count("\n", 0, found.start()), " ".join(code.split())


def code_pieces(lines):
    """(line number, code) for every code line and inline code span of a Markdown page; a line
    ended by a backslash is joined with the next line of its block, at the first one's number."""
    fence = None  # the fence ("```", "~~~") of the block the line is in
    pending = None  # (line number, code so far) of a line continued by a backslash
    paragraph = []  # (line number, text) of the lines of prose so far
    for number, line in enumerate(lines, 1):
        opens = re.match(r"\s*(`{3,}|~{3,})", line)
        is_fence = bool(opens) and (fence is None or opens.group(1).startswith(fence))
        is_code = not is_fence and (fence is not None or line.startswith("    ") or
                                    line.startswith("\t"))
        if paragraph and (is_fence or is_code or not line.strip()):
            yield from spans(paragraph[0][0], "\n".join(text for _, text in paragraph))
            paragraph = []
        if pending and not is_code:
            yield pending
            pending = None
        if is_fence:
            fence = opens.group(1)[0] * 3 if fence is None else None
            continue
        if is_code:
            code = line.strip()
            if pending:
                pending = (pending[0], pending[1][:-1].rstrip() + " " + code)
            else:
                pending = (number, code)
            if not pending[1].endswith("\\"):
                yield pending
                pending = None
            continue
        if line.strip():
            paragraph.append((number, line))
    if paragraph:
        yield from spans(paragraph[0][0], "\n".join(text for _, text in paragraph))
    if pending:
        yield pending


# A shell's prompt before a command in a transcript: "$ ", "# ", "root@host:~# ".
PROMPT = re.compile(r"^(?:[^\s$#]*[$#]|[$#])\s+(?=\S)")


def without_prompt(code):
    """`code` without a prompt before it: a whole-line comment reads as a command too, since in a
    console's transcript "# " is root's prompt, and a step commented out is pasted without it."""
    prompt = PROMPT.match(code)
    return code[prompt.end():] if prompt else code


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


def commands(words, variables=None):
    """The simple commands among `words`, each as its words from the command name on; a command
    named through a variable of `variables` (name: words) is named by its value."""
    current = []
    for word in words + [";"]:
        if word in SEPARATORS:
            while current and (current[0] in WRAPPERS or ASSIGNMENT.match(current[0])
                               or (current[0].startswith("-") and len(current) > 1)
                               or re.fullmatch(r"[0-9]+[smhd]?", current[0])):
                current.pop(0)  # "timeout 5", "env -i", "NAME=value"
            expansion = VARIABLE.fullmatch(current[0]) if current else None
            if expansion and variables and expansion.group(1) in variables:
                current = variables[expansion.group(1)] + current[1:]
            elif current and variables and "alias " + current[0] in variables:
                current = variables["alias " + current[0]] + current[1:]
            if current:
                yield current
            current = []
        else:
            current.append(word)


# A word that is a variable's value alone: $X, ${X}, ${X[@]}.
VARIABLE = re.compile(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)(?:\[[@*]\])?\}?")


def assignments(words, variables):
    """Adds to `variables` what `words` assign (X=value, X=(words...)), each as its words."""
    position = 0
    while position < len(words):
        found = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)=(.*)", words[position], re.S)
        position += 1
        if not found:
            continue
        if found.group(2) == "" and position < len(words) and words[position] == "(":
            end = words.index(")", position) if ")" in words[position:] else len(words)
            variables[found.group(1)] = words[position + 1:end]
            position = end + 1
        else:
            variables[found.group(1)] = words_of(found.group(2)) or [found.group(2)]
            if "alias" in words[:position - 1]:  # alias NAME=VALUE: NAME as a command is VALUE
                variables["alias " + found.group(1)] = variables[found.group(1)]


def has_short(args, letter):
    return any(re.fullmatch(r"-[A-Za-z]*" + letter + r"[A-Za-z]*", a) or
               re.fullmatch(r"-" + letter + r"\S+", a) for a in args)


def names_long(arg, name):
    """Whether `arg` (before any "=") names the long option `name` as getopt_long takes it: whole
    or as any start of it ("--reu" for "--reuid"). A start that getopt_long finds ambiguous is
    refused by the program, so taking it for `name` costs nothing."""
    given = arg.split("=", 1)[0]
    return len(given) > 2 and given.startswith("--") and name.startswith(given)


def has_long(args, *names):
    return any(names_long(a, n) for a in args for n in names)


def sets_short(args, letter):
    """Whether the option -`letter` is given with its value: joined (-u65534, -iunobody) or as
    the next word. Without one (`sudo -u` in a sentence) it names nobody."""
    for position, arg in enumerate(args):
        found = re.fullmatch(r"-[A-Za-z]*?" + letter + r"(.*)", arg, re.S)
        if found and (found.group(1) or position + 1 < len(args)):
            return True
    return False


def sets_long(args, *names):
    """Whether one of the long options `names` is given with its value (--user=X, --user X), by
    its name or a start of it (--us=X)."""
    return any(names_long(arg, name) and ("=" in arg or position + 1 < len(args))
               for position, arg in enumerate(args) for name in names)


# Interpreters whose text (python -c, perl -e, ruby -e) may set the process's uid itself.
INTERPRETER = re.compile(r"(python|perl|ruby)[0-9.]*")
SETS_UID = re.compile(r"\bset(?:e|re|res)?uid\s*\(|\$[<>]\s*=(?!=)|\(\s*\$[<>]\s*,[^)]*\)\s*=(?!=)"
                      r"|\bProcess(?:\.e?uid\s*=(?!=)|::UID\b|::Sys\.set)")


def interpreter_text(name, args):
    """The program text an interpreter is given on its command line, or None."""
    letters = "c" if name.startswith("python") else "eE"
    for position, arg in enumerate(args):
        found = re.fullmatch(r"-[A-Za-z]*?[" + letters + r"](.*)", arg, re.S)
        if found:
            return found.group(1) or (args[position + 1] if position + 1 < len(args) else "")
    return None


def steps(words, variables=None):
    """Every command among `words` and among the texts they may run, each from every word on: a
    word inside a command may be the start of one that command runs, and a word of several words
    may be a text a command runs (sh -c and su -c anywhere in the command, eval, watch, env -S).
    Each comes with whether it is the command as written (not a word inside it)."""
    for command in commands(words, variables):
        for start in range(len(command)):
            yield command[start:], start == 0
        for word in command:
            # A value assigned (alias NAME=VALUE, NAME=VALUE) may be run as a command later.
            assigned = re.fullmatch(r"[A-Za-z_][A-Za-z0-9_-]*=(.*)", word, re.S)
            inner = words_of(assigned.group(1) if assigned else word)
            if len(inner) > 1:
                yield from steps(inner, variables)


# The switches whose options alone say that they run another account's process, to try on a
# program named through a variable the page does not assign where it stands as a command.
BY_OPTIONS = ("sudo", "setpriv", "capsh", "unshare", "nsenter", "chroot", "pkexec", "systemd-run")


def problem(words, is_command=True):
    name, args = os.path.basename(words[0]), words[1:]
    if VARIABLE.fullmatch(words[0]):
        if not is_command:
            return None  # an argument ("ip netns exec $peer ping -c 1")
        for switch in BY_OPTIONS:
            why = problem([switch] + args)
            if why:
                return words[0] + " names a program through a variable, with the options of " + why
        return None
    if INTERPRETER.fullmatch(name):
        text = interpreter_text(name, args)
        if text and SETS_UID.search(text):
            return name + " given a text that sets a uid runs that account's process on the caller's terminal"
        return None
    if name not in SWITCHERS | ALWAYS_SWITCH:
        return None
    words_given = [a for a in args if not a.startswith("-")]
    if name in ALWAYS_SWITCH:
        # A mention names no account.
        return name + " runs the account's process on the caller's terminal" if words_given else None
    if name in ("runuser", "su"):
        options = args[:args.index("--")] if "--" in args else args
        if "--pty" in options or has_short(options, "P"):
            return None
        # Options alone (su -, su -l) stay root's; a word is an account or what it runs.
        if not words_given and not sets_short(options, "u") and not sets_long(options, "--user"):
            return None
        return name + " without a pty of its own (--pty) runs the account's process on the caller's terminal"
    if name in ("sudo", "doas"):
        if sets_short(args, "u") or sets_long(args, "--user"):
            return name + " -u runs the account's process (a shell with -i or -s) on the caller's terminal and has no pty of its own"
        return None
    if name == "pkexec":
        if sets_long(args, "--user"):
            return "pkexec --user runs the account's process on the caller's terminal"
        return None
    if name == "chroot":
        if sets_long(args, "--userspec"):
            return "chroot --userspec runs the account's process on the caller's terminal"
        return None
    if name == "capsh":
        if sets_long(args, "--user", "--uid"):
            return "capsh --user runs the account's process (a shell without a command) on the caller's terminal"
        return None
    if name == "start-stop-daemon":
        if (sets_short(args, "c") or sets_long(args, "--chuid")) and not (
                has_short(args, "b") or "--background" in args):
            return ("start-stop-daemon --chuid without --background runs the account's process "
                    "on the caller's terminal")
        return None
    if name == "nsenter":
        if sets_short(args, "S") or sets_long(args, "--setuid"):
            return "nsenter --setuid runs the account's process (a shell without a command) on the caller's terminal"
        # Root of a user namespace an account made is that account outside it.
        if has_short(args, "U") or has_short(args, "a") or has_long(args, "--user", "--all"):
            return ("nsenter --user runs the process as the owner of the namespace it enters, "
                    "on the caller's terminal")
        return None
    if name == "unshare":
        if (sets_short(args, "S") or sets_short(args, "G") or
                sets_long(args, "--setuid", "--setgid")):
            return ("unshare --setuid or --setgid runs the account's process (a shell without a "
                    "command) on the caller's terminal")
        return None
    if name == "login":
        if has_short(args, "f") and words_given:
            return "login -f starts the account's shell on the caller's terminal, unasked"
        return None
    if name == "chpst":
        if sets_short(args, "u"):
            return "chpst -u runs the account's process on the caller's terminal"
        return None
    if name == "s6-applyuidgid":
        if sets_short(args, "u") or sets_short(args, "g") or has_short(args, "U"):
            return "s6-applyuidgid runs the account's process on the caller's terminal"
        return None
    if name == "systemd-run":
        options = args[:args.index("--")] if "--" in args else args
        sets_user = sets_long(options, "--uid") or any(
            a.startswith(("User=", "-pUser=")) or (names_long(a, "--property") and "=User=" in a)
            for a in options)
        if sets_user and (has_long(options, "--pipe") or has_short(options, "P")):
            return ("systemd-run --uid with --pipe hands the caller's terminal to the account's "
                    "process")
        if sets_user and has_long(options, "--scope"):
            return "systemd-run --scope --uid runs the account's process on the caller's terminal"
        return None
    if any(sets_long(args, option) for option in OTHER_IDS[:-1]) or has_long(args, "--init-groups"):
        return "setpriv with other ids runs that account's process on the caller's terminal"
    return None


def main(pages):
    for page in pages:
        with open(page, encoding="utf-8") as text:
            lines = text.read().splitlines()
        variables = {}  # what the page's code assigns, in its order
        for number, code in code_pieces(lines):
            words = words_of(without_prompt(code))
            assignments(words, variables)
            for command, is_command in steps(words, variables):
                why = problem(command, is_command)
                if why:
                    print(f"{page}:{number}: {code}: {why}; give it a pty of its own "
                          "(runuser --pty) or use a command that acts through descriptors")
                    break
    return 0


if __name__ == "__main__":
    standard_output.run(lambda: main(sys.argv[1:]))
