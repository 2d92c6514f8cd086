#!/usr/bin/env bash
# scripts/check-readme refuses a step of README.md or docs/ that runs a program as another
# account on the caller's terminal (runuser or su without a pty of its own, sudo -u, doas -u,
# pkexec --user, setpriv with other ids, chroot --userspec, capsh --user, start-stop-daemon
# --chuid, nsenter --setuid or --user, unshare --setuid, chpst -u, gosu, su-exec, s6-setuidgid,
# setuidgid, s6-applyuidgid, systemd-run --uid with --pipe or --scope, login -f), its long options
# cut short, in a code block (fenced by ``` or ~~~) or an inline code span (also over two lines,
# also HTML's <code>), as an alias's value, also where another command runs it or a text of it (a shell's -c wherever it stands,
# eval, watch, env -S), where its switches alone start a shell (capsh, unshare, nsenter, sudo -i,
# doas -s), continued over two lines, after a prompt or as a whole-line comment, named through a
# variable, and a python -c or perl -e text that sets a uid, names it and runs nothing; the same
# with a pty of its own, a mention that names no account, and the pages as they stand pass.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/corvane-check-readme-steps-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "check_readme_steps: $*" >&2; status=1; }

# A copy of the tree's scripts and pages, with commands that record any call in place of those a
# snippet or the install would run.
tree=$work/tree
mkdir -p "$tree/docs" "$work/shims"
cp -r "$source/scripts" "$tree/"
cp "$source/README.md" "$tree/"
cp "$source"/docs/*.md "$tree/docs/"
for tool in cmake ctest ninja logger cveventlog cvreg cvsvc useradd ip unshare; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$work" >"$work/shims/$tool"
  chmod 755 "$work/shims/$tool"
done

# What a page holds, and whether check-readme must refuse it.
refused=(
  $'Read it as the account:\n\n    runuser -u ACCOUNT -- cat -- FILE\n'
  $'Remove it with `runuser -u ACCOUNT -- rm -- FILE` as root.\n'
  $'    su -s /bin/sh ACCOUNT -c "rm -- FILE"\n'
  $'    true && sudo -u ACCOUNT cat -- FILE\n'
  $'    sudo --user=ACCOUNT cat -- FILE\n'
  $'    doas -u ACCOUNT cat -- FILE\n'
  $'    pkexec --user ACCOUNT cat -- FILE\n'
  $'```\nexport X=1; setpriv --reuid=ACCOUNT --regid=GROUP --clear-groups -- cat FILE\n```\n'
  $'    x=$(runuser -u ACCOUNT -- cat FILE)   # a pty after "--" is the command\'s: --pty\n'
  $'    timeout 5 /usr/sbin/runuser -u ACCOUNT -- cat FILE\n'
  $'    timeout -s KILL 5 runuser -u ACCOUNT -- cat FILE\n'
  $'    find DIR -name \'*.refused\' -exec runuser -u ACCOUNT -- rm -- {} +\n'
  $'    sh -c \'runuser -u ACCOUNT -- cat FILE\'\n'
  $'    sudo -u#65534 cat -- FILE   # 65534: ACCOUNT\'s uid\n'
  $'    chroot --userspec=ACCOUNT / cat -- FILE\n'
  $'    capsh --user=ACCOUNT -- -c \'cat -- FILE\'\n'
  $'    start-stop-daemon --start --chuid ACCOUNT --exec /bin/cat -- FILE\n'
  $'    nsenter --target 1 --setuid 65534 -- cat FILE   # ACCOUNT\n'
  $'    systemd-run --uid=ACCOUNT --pipe cat FILE\n'
  $'    unshare -S 65534 -G 65534 cat FILE   # ACCOUNT\n'
  $'    unshare --setuid=65534 --setgid=65534 cat FILE   # ACCOUNT\n'
  $'    unshare --setgid 65534 cat FILE   # ACCOUNT\'s group\n'
  $'    chpst -u ACCOUNT cat FILE\n'
  $'    gosu ACCOUNT cat FILE\n'
  $'    su-exec ACCOUNT cat FILE\n'
  $'    s6-setuidgid ACCOUNT cat FILE\n'
  $'    setuidgid ACCOUNT cat FILE\n'
  $'    s6-applyuidgid -u 65534 -g 65534 cat FILE   # ACCOUNT\n'
  $'    systemd-run --scope --uid=ACCOUNT cat FILE\n'
  $'    systemd-run --scope -p User=ACCOUNT cat FILE\n'
  $'    systemd-run --property=User=ACCOUNT --scope cat FILE\n'
  $'    flock /run/lock/x sh -c \'runuser -u ACCOUNT -- cat FILE\'\n'
  $'    timeout -s KILL 5 sh -c \'runuser -u ACCOUNT -- cat FILE\'\n'
  $'    sudo bash -c \'setpriv --reuid=65534 cat FILE\'   # ACCOUNT\n'
  $'    eval \'runuser -u ACCOUNT -- cat FILE\'\n'
  $'    watch \'runuser -u ACCOUNT -- cat FILE\'\n'
  $'    env -S \'runuser -u ACCOUNT -- cat FILE\'\n'
  $'    nsenter -U -t 1234 cat FILE   # 1234: a process of ACCOUNT in a namespace of its own\n'
  $'    nsenter --all --target 1234 -- cat FILE   # ACCOUNT\'s namespaces\n'
  # Switches alone: each starts a shell as the account.
  $'    capsh --user=ACCOUNT --\n'
  $'    unshare -S65534 -G65534   # ACCOUNT\n'
  $'    nsenter -t1 -S65534 -G65534   # ACCOUNT\n'
  $'    sudo -u#65534 -i   # ACCOUNT\n'
  $'    sudo --user=ACCOUNT --login\n'
  $'    doas -uACCOUNT -s\n'
  $'    sudo -iu ACCOUNT\n'
  # Continued, prompted, commented, through a variable, by an interpreter.
  $'    sudo \\\n      -u ACCOUNT cat -- FILE\n'
  $'```console\n# runuser -u ACCOUNT -- cat FILE\n```\n'
  $'    root@host:~# runuser -u ACCOUNT -- cat FILE\n'
  $'    $ sudo -u ACCOUNT cat FILE\n'
  $'    python3 -c \'import os; os.setuid(65534); os.execvp("cat", ["cat", "FILE"])\'   # ACCOUNT\n'
  $'    perl -e \'$< = $> = 65534; exec "cat", "FILE"\'   # ACCOUNT\n'
  $'    as=runuser; $as -u ACCOUNT -- cat FILE\n'
  $'    run_as=(sudo -u ACCOUNT); "${run_as[@]}" cat FILE\n'
  $'    switch="setpriv --reuid=65534"\n    $switch cat FILE   # ACCOUNT\n'
  $'    "$SUDO" -u ACCOUNT cat FILE\n'
  # Long options cut short, as getopt_long takes any start of one that names it alone.
  $'    setpriv --reu=65534 cat FILE   # ACCOUNT\n'
  $'    nsenter --target 1 --setu=65534 cat FILE   # ACCOUNT\n'
  $'    unshare --setu=65534 cat FILE   # ACCOUNT\n'
  $'    chroot --u=ACCOUNT / cat FILE\n'
  $'    start-stop-daemon --start --chu ACCOUNT --exec /bin/cat -- FILE\n'
  $'    sudo --us=ACCOUNT cat FILE\n'
  $'    systemd-run --uid=ACCOUNT --pi cat FILE\n'
  # login -f, an alias, a ~~~ fence, inline code over two lines, HTML.
  $'    login -f ACCOUNT\n'
  $'    alias peek=\'runuser -u ACCOUNT -- cat\'\n'
  $'    alias as=runuser\n    as -u ACCOUNT -- cat FILE\n'
  $'~~~\nrunuser -u ACCOUNT -- cat FILE\n~~~\n'
  $'~~~~\n```\nrunuser -u ACCOUNT -- cat FILE\n```\n~~~~\n'
  $'Remove it with `runuser -u ACCOUNT\n-- rm -- FILE` as root.\n'
  $'Remove it with ``runuser -u ACCOUNT -- rm -- FILE`` as root.\n'
  $'Remove it with <code>runuser -u ACCOUNT -- rm -- FILE</code> as root.\n'
  $'Remove it with <code class="x">runuser&#32;-u ACCOUNT\n-- rm -- FILE</code> as root.\n'
)
passed=(
  $'    runuser --pty -u ACCOUNT -- cat -- FILE\n'
  $'    su -P -s /bin/sh ACCOUNT -c "cat -- FILE"\n'
  $'Never `runuser`, `su`, `sudo -u` or `setpriv` on your terminal.\n'
  $'    sudo cmake --install build/release --prefix /usr\n'
  $'    cveventlog --show-set-aside FILE\n'
  $'    start-stop-daemon --start --background --chuid ACCOUNT --exec /bin/cat\n'
  $'    systemd-run --uid=ACCOUNT --pty cat FILE\n'
  $'    systemd-run --uid=ACCOUNT cat FILE   # a service of its own, with no terminal\n'
  $'    unshare -n cat FILE   # ACCOUNT untouched\n'
  $'    chpst -U ACCOUNT cat FILE   # only its variables\n'
  $'Never `gosu`, `su-exec`, `s6-setuidgid` or `chpst -u` on your terminal (ACCOUNT).\n'
  $'    chroot / cat FILE   # the caller\'s own account\n'
  $'The user who runs the install with `sudo`.\n'
  $'    nsenter --net --target 1234 ip addr   # ACCOUNT\'s network, as root\n'
  $'    sh -c \'cveventlog --show-set-aside FILE\'   # ACCOUNT\'s file\n'
  $'Never `sudo -u`, `capsh --user`, `unshare -S` or `doas -u` on your terminal.\n'
  $'    sudo -i   # root\'s own shell\n'
  $'    su -\n'
  $'    python3 -c \'import os; print(os.getuid())\'\n'
  $'    perl -e \'print $< == 0\'\n'
  $'```console\n# cveventlog --show-set-aside FILE\n```\n'
  $'    ip netns exec $peer ping -c 1 10.99.0.1   # ACCOUNT\'s address\n'
  $'    tool=cveventlog; $tool -u ACCOUNT\n'
  $'Never `login -f` on your terminal.\n'
  $'    login   # as ACCOUNT, with its password\n'
  $'~~~\ncveventlog --show-set-aside FILE   # ACCOUNT\n~~~\n'
  $'    alias peek=\'cveventlog --show-set-aside\'   # ACCOUNT\'s files\n'
  $'Never <code>sudo -u</code> or `runuser\n-u` on your terminal.\n'
  $'    runuser --pty --user=ACCOUNT -- cat FILE\n'
)
# The step is named by its page and line, and nothing else runs.
refuses() {
  cp "$source/docs/records.md" "$tree/docs/records.md"
  local line code=0 out page_lines
  page_lines=$(wc -l <"$tree/docs/records.md")
  printf '%s' "$1" >>"$tree/docs/records.md"
  # The step's line: the last that names the account, or the line it starts on when a backslash
  # continues it.
  line=$(tail -n +"$((page_lines + 1))" "$tree/docs/records.md" |
    grep -n -e ACCOUNT -e '\\$' | sed -n '/\\$/{p;q};$p' | cut -d: -f1)
  line=$((page_lines + line))
  rm -f "$work/calls"
  out=$(cd "$work" && PATH="$work/shims:$PATH" timeout 60 "$tree/scripts/check-readme" 2>&1) ||
    code=$?
  [[ $code -eq 1 ]] || fail "exit status $code, not 1, for: $1: $out"
  [[ $out == *"steps that run a process of another account on the caller's terminal"* &&
    $out == *"docs/records.md:$line: "* ]] || fail "the step on line $line was not named: $1: $out"
  [[ ! -s $work/calls ]] || fail "it ran $(cat "$work/calls") beside: $1"
}
for page in "${refused[@]}"; do refuses "$page"; done
for page in "${passed[@]}"; do
  printf '%s' "$page" >"$work/page.md"
  out=$(python3 "$source/scripts/lib/terminal_steps.py" "$work/page.md") ||
    fail "the check failed on: $page"
  [[ -z $out ]] || fail "refused: $page: $out"
done

# The pages as they stand give no such step.
if out=$(python3 "$source/scripts/lib/terminal_steps.py" "$source/README.md" "$source"/docs/*.md) &&
  [[ -n $out ]]; then
  fail "the pages give steps on the caller's terminal: $out"
fi
[[ $status -eq 0 ]] && echo "check_readme_steps: every step on the caller's terminal was refused"
exit "$status"
