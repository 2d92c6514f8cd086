#!/usr/bin/env bash
# scripts/build, run by root, writes by path in the tree and its build folder: it refuses, before
# it runs anything, a tree another account owns or may write, and builds in one of root's.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "build_as_root: skipped, needs root"
  exit 77
fi
work=$(mktemp -d /tmp/corvane-build-as-root-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/shims"
printf '#!/bin/sh\necho "cmake $*" >>"%s/calls"\n' "$work" >"$work/shims/cmake"
chmod 755 "$work/shims/cmake"
status=0
fail() { echo "build_as_root: $*" >&2; status=1; }
# run_in WHAT OWNER MODE EXPECTED_STATUS [VARIABLE=VALUE...]: scripts/build test in a tree of
# OWNER with MODE.
run_in() {
  local what=$1 owner=$2 mode=$3 expected=$4 tree=$work/$1 code=0 out
  shift 4
  mkdir -p "$tree"
  cp -r "$source/scripts" "$tree/"
  chown -R "$owner" "$tree"
  chmod "$mode" "$tree"
  rm -f "$work/calls"
  out=$(cd "$tree" && env SUDO_UID= PATH="$work/shims:$PATH" "$@" scripts/build test 2>&1) ||
    code=$?
  [[ $code -eq $expected ]] || fail "$what: status $code, not $expected: $out"
  if [[ $expected -eq 0 ]]; then
    [[ -s $work/calls ]] || fail "$what: cmake did not run"
  else
    [[ ! -s $work/calls ]] || fail "$what: it ran $(cat "$work/calls")"
    [[ $out == *"as root it writes by path in "* ]] || fail "$what: said \"$out\""
  fi
}
nobody=$(id -u nobody)
mkdir "$work/nobodys-build"
chown nobody "$work/nobodys-build"
run_in nobodys nobody 755 1
run_in open root 777 1
run_in roots root 755 0
# A umask of 002 lets root's own group write, which holds no other account.
run_in roots-group root:root 775 0
run_in others-group root:nogroup 775 1
# A checkout a container mounted belongs to a uid no account has here: no one but root acts as it.
unused=4000000
while getent passwd "$unused" >/dev/null; do unused=$((unused + 1)); done
run_in mounted "$unused" 755 0
# Under sudo: the tree of the user who ran it is theirs to build in, not a root tree's build
# folder of theirs.
run_in sudo-callers nobody 755 0 SUDO_UID="$nobody"
run_in roots-with-callers-build root 755 1 SUDO_UID="$nobody" \
  CORVANE_BUILD_DIR="$work/nobodys-build/test"
[[ $status -eq 0 ]] && echo "build_as_root: refused the trees of others, built in root's"
exit "$status"
