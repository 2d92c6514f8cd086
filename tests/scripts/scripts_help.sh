#!/usr/bin/env bash
# Every script in scripts/ and bench/ answers --help with its usage and runs nothing: the commands a job
# would run (apt-get, cmake, ctest, logger, the built programs) are replaced by stand-ins that
# record their call, and each script must end within 20 seconds with status 0 and its usage on
# standard output. A word the script does not take is refused with status 2.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/corvane-scripts-help-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/shims"
mkfifo "$work/gone"
for tool in apt-get dpkg-query cmake ctest ninja logger systemctl groupadd cveventlog cvreg git ip \
            unshare rsyslogd snmptrapd fping tcpdump psql pg_ctl useradd; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$work" >"$work/shims/$tool"
  chmod 755 "$work/shims/$tool"
done

status=0
fail() { echo "scripts_help: $*" >&2; status=1; }
for script in build run test install-deps check-readme check-run check-paths wait-event wait-until \
              make-mac-vendor-list; do
  rm -f "$work/calls"
  code=0
  out=$(cd "$work" && PATH="$work/shims:$PATH" timeout 20 "$source/scripts/$script" --help 2>&1) ||
    code=$?
  [[ $code -eq 0 ]] || fail "$script --help exited with $code: $out"
  [[ $(head -n 1 <<<"$out") == *sage:* || $out == *"usage: "* ]] ||
    fail "$script --help printed no usage: $out"
  [[ ! -s $work/calls ]] || fail "$script --help ran: $(cat "$work/calls")"
done
# A usage that standard output cannot take is said, with status 1; a reader that went away before
# it is no failure, and nothing is said.
for script in build run test install-deps check-readme check-run check-paths wait-event wait-until \
              make-mac-vendor-list uninstall; do
  for output in full closed gone; do
    code=0
    # "gone" is a pipe whose one reader has closed it before the script starts: a FIFO, whose
    # reader and writer open without a process and whose reader the shell closes itself.
    err=$(cd "$work" && trap '' PIPE && exec {reader}<>gone {gone}>gone {reader}<&- &&
      case $output in
        full) timeout 20 "$source/scripts/$script" --help 2>&1 >/dev/full ;;
        closed) timeout 20 "$source/scripts/$script" --help 2>&1 >&- ;;
        gone) timeout 20 "$source/scripts/$script" --help 2>&1 >&"$gone" ;;
      esac) || code=$?
    case $output in
      full) said="$script: write standard output: No space left on device; what it holds is incomplete" ;;
      closed) said="$script: standard output is closed; what $script had to show is lost" ;;
      gone) said="" ;;
    esac
    expected=$([[ -n $said ]] && echo 1 || echo 0)
    [[ $code -eq $expected && $err == "$said" ]] ||
      fail "$script --help into a $output output exited with $code, not $expected, saying: $err"
  done
done
# A script that takes no arguments, or no such option, refuses the word and runs nothing.
for call in "run --frob" "test now" "check-readme x" "check-run --all" "build --frob" \
            "install-deps -x" "check-paths x"; do
  rm -f "$work/calls"
  code=0
  out=$(cd "$work" && PATH="$work/shims:$PATH" timeout 20 "$source/scripts/"$call 2>&1) || code=$?
  [[ $code -eq 2 ]] || fail "$call exited with $code, not 2: $out"
  [[ ! -s $work/calls ]] || fail "$call ran: $(cat "$work/calls")"
done
# Every script of bench/ that runs (the others are sourced) does the same, and refuses an option,
# "--help" after a word, more words than it takes, and a count that is no number, with status 2
# and before it changes anything.
counts="heartbeat_memory.sh heartbeat_cycle.sh heartbeat_cycle_full.sh"
for script in "$source"/bench/*.sh; do
  [[ -x $script ]] || continue
  name=$(basename "$script")
  calls=("--help" "-h" "--frob" "x --help" "$(seq -s ' ' 1 1001)")
  [[ " $counts " == *" $name "* ]] && calls+=("--help-me" "ten" "0" "-5")
  for call in "${calls[@]}"; do
    rm -f "$work/calls"
    code=0
    # shellcheck disable=SC2086  # the call's words, split as typed
    out=$(cd "$work" && PATH="$work/shims:$PATH" timeout 20 "$script" $call 2>&1) || code=$?
    case $call in
      --help | -h) expected=0 ;;
      *) expected=2 ;;
    esac
    [[ $code -eq $expected ]] || fail "bench/$name ${call:0:20} exited with $code, not $expected: $out"
    if [[ $expected -eq 0 ]]; then
      [[ -n $out && $out == *"bench/$name"* ]] || fail "bench/$name $call printed no usage: $out"
    else
      [[ $out == "$name: "* ]] || fail "bench/$name ${call:0:20} said no reason: $out"
    fi
    [[ ! -s $work/calls ]] || fail "bench/$name ${call:0:20} ran: $(cat "$work/calls")"
  done
done
# A word the scripts echo may be a name an account chose: it reaches the terminal as escapes
# (here a clipboard write, a cleared line, a return to the line's start, a joiner and a no-break
# space), wherever it stands: a wrong option, an argument, a variable's value.
word=$'w\e]52;c;aWQ=\a\e[2K\rWarning: y\xe2\x80\x8d\xc2\xa0z'
shown='w\x1B]52;c;aWQ=\x07\x1B[2K\x0DWarning: y\xE2\x80\x8D\xC2\xA0z'
# WORD stands for the word; a call may start with a variable's setting, and one that "0:" starts
# ends with status 0.
mkdir "$work/stage"
: >"$work/stage/install_manifest.txt"
: >"$work/stage/$word"
# An install staged below a folder named with the word, its emptied folders named so too (shown
# as words to paste), and one whose files are gone.
mkdir -p "$work/listed" "$work/$word-dest/opt/$word" "$work/$word-gone"
: >"$work/$word-dest/opt/$word/f"
printf '/opt/%s/f\n' "$word" >"$work/listed/install_manifest.txt"
calls=(
  "build --WORD" "build WORD" "run WORD" "test WORD" "check-readme WORD" "check-run WORD"
  "check-paths WORD" "install-deps --WORD" "install-deps WORD" "wait-event WORD"
  "wait-event -WORD" "wait-event 1 WORD" "wait-event 1 2 WORD" "wait-until WORD x true"
  "wait-until 1 x WORD" "wait-until 1 x -- WORD" "uninstall WORD" "uninstall --WORD"
  "make-mac-vendor-list $work/out /dev/null/WORD" "make-mac-vendor-list $work/out $work/stage/WORD"
  "CORVANE_JOBS=WORD build" "WAIT_EVENT_SECONDS=WORD wait-event 1"
  "CORVANE_ROOT=$work/stage/WORD uninstall $work/stage"
  "0:DESTDIR=$work/WORD-gone uninstall $work/listed" "0:DESTDIR=$work/WORD-dest uninstall $work/listed"
)
for call in "${calls[@]}"; do
  rm -f "$work/calls"
  code=0
  succeeds=
  [[ $call != 0:* ]] || { succeeds=yes; call=${call#0:}; }
  read -r -a words <<<"$call"
  words=("${words[@]//WORD/$word}")
  variable=()
  [[ ${words[0]} != *=* ]] || { variable=("${words[0]}"); words=("${words[@]:1}"); }
  out=$(cd "$work" && env PATH="$work/shims:$PATH" "${variable[@]}" timeout 20 \
    "$source/scripts/${words[0]}" "${words[@]:1}" 2>&1) || code=$?
  trace=$(LC_ALL=C od -c -N 320 <<<"$out")
  if [[ -n $succeeds ]]; then
    [[ $code -eq 0 ]] || fail "$call exited with $code: $trace"
  else
    [[ $code -ne 0 ]] || fail "$call exited with 0: $trace"
  fi
  [[ $out != *[$'\e\a\r']* && $out != *$'\xe2\x80\x8d'* ]] || fail "$call echoed the word raw: $trace"
  [[ $out == *"$shown"* ]] || fail "$call did not show the word escaped: $trace"
  [[ ! -s $work/calls ]] || fail "$call ran: $(cat "$work/calls")"
done
[[ $status -eq 0 ]] && echo "scripts_help: every script answered --help and ran nothing"
exit "$status"
