#!/usr/bin/env bash
# Installs the build tree BUILD into a DESTDIR with the prefix /usr and checks the layout the
# README states, then uninstalls it with scripts/uninstall; checks the systemd unit with
# systemd-analyze where it exists.
#   install_layout.sh BUILD
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/corvane-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log"

fail() { echo "install_layout: $*" >&2; exit 1; }
for tool in cvreg cveventlog cvsvc cvcred cvaccount cvperf cvinfo cvschema cv_config_assistant \
            corvane_support; do
  [[ -x $dest/usr/bin/$tool ]] || fail "usr/bin/$tool missing"
done
for program in cvsvcd cv_network_svc corvane_hb_svc; do
  [[ -x $dest/usr/lib/corvane/$program ]] || fail "usr/lib/corvane/$program missing"
  [[ ! -e $dest/usr/bin/$program ]] || fail "$program also in usr/bin"
done
for file in usr/share/corvane/demo/cv_network_svc_demo.reg \
            usr/share/corvane/demo/corvane_hb_svc_demo.reg \
            usr/share/corvane/mac_vendor.txt; do
  [[ -s $dest/$file ]] || fail "$file missing"
done
unit=$dest/usr/lib/systemd/system/cvsvcd.service
[[ -f $unit ]] || fail "the systemd unit is missing"
grep -qx 'ExecStart=/usr/lib/corvane/cvsvcd --foreground --stay' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'ExecStartPost=-/usr/lib/corvane/cvsvcd --start-automatic' "$unit" ||
  fail "ExecStartPost: $(grep ExecStartPost "$unit")"
# Nothing outside the DESTDIR.
while read -r line; do
  case $line in
    *"Installing: $dest/"* | *"Up-to-date: $dest/"*) ;;
    *Installing:* | *Up-to-date:*) fail "installed outside the DESTDIR: $line" ;;
  esac
done <"$work/install.log"

# The installed tool starts the installed manager, not the build tree's (a start needs one; the
# service database answers a state query and a create without one).
root=$work/root
mkdir "$root"
CORVANE_ROOT=$root "$dest/usr/bin/cvsvc" create LayoutProbe --binpath /bin/true >/dev/null
CORVANE_ROOT=$root "$dest/usr/bin/cvsvc" start LayoutProbe >/dev/null 2>&1 || true
manager=$(pgrep -f -- "--root $root --background" | head -n 1 || true)
program=$( [[ -n $manager ]] && readlink "/proc/$manager/exe" || true)
CORVANE_ROOT=$root "$dest/usr/bin/cvsvc" shutdown >/dev/null
[[ $program == "$dest/usr/lib/corvane/cvsvcd" ]] || fail "cvsvc started the manager \"$program\""

# The uninstall with the same DESTDIR: nothing the install wrote is left, a file of someone
# else's in our folder stays (and so does its folder), and it says what it leaves on purpose.
echo "not the install's" >"$dest/usr/share/corvane/local.conf"
uninstall=$(cd "$(dirname "$0")/../../scripts" && pwd)/uninstall
DESTDIR=$dest "$uninstall" "$build" >"$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log" >&2; fail "scripts/uninstall failed"; }
left=$(cd "$dest" && find . -type f ! -path ./usr/share/corvane/local.conf)
[[ -z $left ]] || fail "the uninstall left files of the install: $left"
[[ -f $dest/usr/share/corvane/local.conf ]] || fail "the uninstall removed a file it did not write"
[[ ! -e $dest/usr/lib/corvane && ! -e $dest/usr/share/corvane/demo ]] ||
  fail "the uninstall left our emptied folders"
# A stage holds no machine state and made no group: nothing outside it is advised or named.
! grep -Eq "rm -rf|delgroup|/var/lib/corvane" "$work/uninstall.log" ||
  { cat "$work/uninstall.log" >&2; fail "the staged uninstall advised removing outside the stage"; }
while read -r path; do
  [[ $path == "$dest" || $path == "$dest/"* || $path == "$build/install_manifest.txt" ]] ||
    { cat "$work/uninstall.log" >&2; fail "the staged uninstall named $path, outside the stage"; }
done < <(grep -o '/[^ :;,()"]*' "$work/uninstall.log")
# The folders the files leave holding no file (empty, or only empty folders) stay, and each is
# named; the stage itself is the caller's.
for folder in usr/bin usr/lib/systemd/system; do
  [[ -d $dest/$folder ]] || fail "the uninstall removed $folder, which others may share"
done
emptied=0
while read -r folder; do
  [[ -z $(find "$folder" ! -type d -print -quit) ]] || continue
  emptied=$((emptied + 1))
  grep -qx "  $folder" "$work/uninstall.log" ||
    { cat "$work/uninstall.log" >&2; fail "the uninstall did not name the emptied $folder"; }
done < <(find "$dest" -mindepth 1 -type d)
# usr/lib holds only empty folders; usr stays in use by the file of someone else's.
for folder in usr/bin usr/lib usr/lib/systemd usr/lib/systemd/system; do
  grep -qx "  $dest/$folder" "$work/uninstall.log" ||
    { cat "$work/uninstall.log" >&2; fail "the uninstall did not name the emptied $folder"; }
done
echo "install_layout: the uninstall removed the install and named the $emptied folders it emptied"

# A second run with the same DESTDIR, and a run with a stage the install never had, find none of
# the files: each says that they are gone already or that the install had another DESTDIR,
# removes nothing and succeeds.
mkdir "$work/elsewhere"
for stage in "$dest" "$work/elsewhere"; do
  before=$(cd "$stage" && find . | sort)
  DESTDIR=$stage "$uninstall" "$build" >"$work/again.log" 2>&1 ||
    { cat "$work/again.log" >&2; fail "an uninstall that found none of the files failed ($stage)"; }
  for said in "none of the .* files listed in .* is below DESTDIR=$stage " \
              "they are gone already .*, or the install had another DESTDIR" \
              "nothing was removed"; do
    grep -q -- "$said" "$work/again.log" ||
      { cat "$work/again.log" >&2; fail "the uninstall of $stage did not say \"$said\""; }
  done
  [[ $(cd "$stage" && find . | sort) == "$before" ]] || fail "the second uninstall changed $stage"
done

# A build folder no install ran from: nothing to go by, and it says which folder to name.
mkdir "$work/nobuild"
if "$uninstall" "$work/nobuild" >"$work/nobuild.log" 2>&1; then
  fail "an uninstall without the install's list of files succeeded"
fi
grep -q "install_manifest.txt is missing: .*; name the build folder that cmake --install ran from" \
  "$work/nobuild.log" || { cat "$work/nobuild.log" >&2; fail "the uninstall did not say what to name"; }

# The emptied folders, as printed, go one after the other with rmdir: the deepest first.
grep '^  /' "$work/uninstall.log" | sed 's/^  //' >"$work/emptied"
[[ -s $work/emptied ]] || fail "the uninstall named no emptied folder"
while IFS= read -r folder; do
  rmdir -- "$folder" 2>"$work/rmdir.log" ||
    { cat "$work/uninstall.log" "$work/rmdir.log" >&2; fail "rmdir of the printed $folder failed"; }
done <"$work/emptied"

# A stage whose folder is a link to outside: nothing outside it goes, nor anything in it. As
# root also a stage another user owns, which that user could fill with links at any time.
linked=$work/linked
DESTDIR=$linked cmake --install "$build" --prefix /usr >/dev/null
mkdir "$work/outside"
mv "$linked/usr/bin" "$work/outside/bin"
ln -s "$work/outside/bin" "$linked/usr/bin"
cases=(link)
# The owner also when that user ran sudo: a rule that lets them run root's copy of the script
# must not let root remove through their folders.
[[ $(id -u) -eq 0 ]] && cases+=(owner sudo-caller)
for case in "${cases[@]}"; do
  caller=
  if [[ $case == owner ]]; then
    rm "$linked/usr/bin" && mv "$work/outside/bin" "$linked/usr/bin"
    chown nobody "$linked"
  elif [[ $case == sudo-caller ]]; then
    caller=$(id -u nobody)
  fi
  if DESTDIR=$linked SUDO_UID=$caller "$uninstall" "$build" >"$work/linked.log" 2>&1; then
    fail "the uninstall removed through a $case in the stage"
  fi
  grep -q "nothing was removed" "$work/linked.log" ||
    { cat "$work/linked.log" >&2; fail "the uninstall refused a $case without saying so"; }
  [[ $case != link ]] || [[ -x $work/outside/bin/cvreg ]] ||
    fail "the uninstall removed a file outside the stage"
  [[ -x $linked/usr/lib/corvane/cvsvcd ]] || fail "the refused uninstall removed files ($case)"
done
echo "install_layout: the uninstall refused stages it could remove through"

# An install without a DESTDIR (under a prefix of our own) whose manager runs two services for
# the machine root: the uninstall says that it ends them and how each ended, removes the files
# and names the machine state it leaves.
real=$work/real
state=$work/state
mkdir "$state"
cmake --install "$build" --prefix "$real" >/dev/null
notify=$build/platform/notify_test_service
CORVANE_ROOT=$state "$real/bin/cvsvc" create Clean --binpath "\"$notify\"" >/dev/null
CORVANE_ROOT=$state "$real/bin/cvsvc" create Unclean --binpath "\"$notify\" --exit-code 3" >/dev/null
for service in Clean Unclean; do
  CORVANE_ROOT=$state "$real/bin/cvsvc" start "$service" >/dev/null ||
    fail "the service $service did not start"
done
if ! CORVANE_ROOT=$state "$uninstall" "$build" >"$work/real.log" 2>&1; then
  cat "$work/real.log" >&2
  CORVANE_ROOT=$state "$real/bin/cvsvc" shutdown >/dev/null 2>&1 || true
  fail "the uninstall of an install with running services failed"
fi
for line in "uninstall: shutting down the service manager of $state and the services it runs (2 running: Clean Unclean)" \
            "  Clean: stopped cleanly (exit status 0)" \
            "  Unclean: stopped; its program ended with exit status 3" \
            "    are no longer needed (and no manager runs for it): rm -rf $state"; do
  grep -qF -- "$line" "$work/real.log" ||
    { cat "$work/real.log" >&2; fail "the uninstall did not say \"$line\""; }
done
[[ -z $(find "$real" ! -type d) ]] || fail "the uninstall left files: $(find "$real" ! -type d)"
CORVANE_ROOT=$state "$real/bin/cvsvc" shutdown 2>/dev/null && fail "cvsvc was left in place"
[[ -z $(pgrep -f -- "--root $state --background" || true) ]] ||
  fail "a service manager of $state still runs"
echo "install_layout: the uninstall ended the manager and said how its services ended"

# CORVANE_ROOT and DESTDIR as a script line may leave them: a relative root (named in full, from
# the folder the uninstall ran in), a file (refused before anything goes), a folder that is not
# there (said to hold nothing, not advised for removal), and an empty DESTDIR (refused: taken as
# none, it would remove the install of the prefix itself).
mkdir -p "$work/here/state"
echo "no folder" >"$work/here/file"
before=$(find "$work/here" -printf '%p %s %T@\n')
for named in "relative CORVANE_ROOT=state" "file CORVANE_ROOT=file" \
  "missing CORVANE_ROOT=$work/here/gone" "stage DESTDIR="; do
  read -r case setting <<<"$named"
  value=${setting#*=}
  cmake --install "$build" --prefix "$real" >/dev/null
  status=0
  (cd "$work/here" && env "$setting" "$uninstall" "$build") >"$work/named.log" 2>&1 || status=$?
  case $case in
    relative) expect=0 said="rm -rf $work/here/state" ;;
    file) expect=1 said="CORVANE_ROOT=$work/here/file is no folder" ;;
    missing) expect=0 said="no machine state under $work/here/gone (CORVANE_ROOT): there is no such folder" ;;
    stage) expect=2 said="DESTDIR is empty" ;;
  esac
  [[ $status -eq $expect ]] ||
    { cat "$work/named.log" >&2; fail "$setting: exit status $status, not $expect"; }
  grep -qF -- "$said" "$work/named.log" ||
    { cat "$work/named.log" >&2; fail "$setting: the uninstall did not say \"$said\""; }
  ! grep -q "rm -rf $value\$\|rm -rf $work/here/gone" "$work/named.log" ||
    { cat "$work/named.log" >&2; fail "$setting: the uninstall advised removing a root by a name it does not hold"; }
  if [[ $expect -ne 0 ]]; then
    [[ -x $real/bin/cvsvc ]] || fail "$setting: the refused uninstall removed files"
  else
    [[ -z $(find "$real" ! -type d) ]] || fail "$setting: the uninstall left files"
  fi
  [[ $(find "$work/here" -printf '%p %s %T@\n') == "$before" ]] ||
    fail "$setting: the uninstall wrote in $work/here"
done
# An empty build folder is refused too, not taken for the default build/release.
status=0
(cd "$work/here" && "$uninstall" "") >"$work/named.log" 2>&1 || status=$?
[[ $status -eq 2 ]] && grep -qF "the build folder is empty" "$work/named.log" ||
  { cat "$work/named.log" >&2; fail "an empty build folder: exit status $status, not 2"; }
echo "install_layout: the uninstall named the root CORVANE_ROOT gave in full, or refused it, an empty DESTDIR or build folder"

# An install under a prefix of its own, uninstalled without CORVANE_ROOT: the machine's root
# (/var/lib/corvane, here a file system of the test's own) and the manager serving it, which
# another install's programs run (the build tree's here), are left alone and nothing advises
# removing it; the manager this install's own cvsvcd runs, for a root of its own, is the one it
# ends. As root, in a mount namespace of its own.
if [[ $(id -u) -eq 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private bash -s "$build" "$work" "$uninstall" <<'CASE' ||
set -euo pipefail
build=$1 work=$2 uninstall=$3
fail() { echo "install_layout: $*" >&2; exit 1; }
mount -t tmpfs tmpfs /var/lib
machine() { env -u CORVANE_ROOT "$build/platform/cvsvc" "$@"; }
own=$work/own own_state=$work/own-state
trap 'machine shutdown >/dev/null 2>&1 || true
  CORVANE_ROOT=$own_state "$build/platform/cvsvc" shutdown >/dev/null 2>&1 || true' EXIT
notify=$build/platform/notify_test_service
machine create Machine --binpath "\"$notify\"" >/dev/null
machine start Machine >/dev/null || fail "the machine's service did not start"
cmake --install "$build" --prefix "$own" >/dev/null
mkdir "$own_state"
CORVANE_ROOT=$own_state "$own/bin/cvsvc" create Own --binpath "\"$notify\"" >/dev/null
CORVANE_ROOT=$own_state "$own/bin/cvsvc" start Own >/dev/null || fail "the install's service did not start"
for round in "with its manager" "with none running"; do
  [[ $round == "with its manager" ]] || cmake --install "$build" --prefix "$own" >/dev/null
  env -u CORVANE_ROOT "$uninstall" "$build" >"$work/own.log" 2>&1 ||
    { cat "$work/own.log" >&2; fail "the uninstall of a prefix of its own failed ($round)"; }
  [[ $(machine query Machine) == *"State: 4 Running"* ]] ||
    { cat "$work/own.log" >&2; fail "the uninstall ended the machine's manager ($round)"; }
  ! grep -q "/var/lib/corvane and\|rm -rf /var/lib/corvane\|delgroup corvane, once" "$work/own.log" ||
    { cat "$work/own.log" >&2; fail "the uninstall acted on the machine's root ($round)"; }
  [[ -z $(find "$own" ! -type d) ]] || fail "the uninstall left files ($round)"
  if [[ $round == "with its manager" ]]; then
    said=("shutting down the service manager of $own_state and the services it runs (1 running: Own)"
      "  Own: stopped cleanly (exit status 0)" "are no longer needed (and no manager runs for it): rm -rf $own_state")
  else
    said=("every machine root: CORVANE_ROOT was not set, no manager of this install ran")
  fi
  for line in "${said[@]}"; do
    grep -qF -- "$line" "$work/own.log" ||
      { cat "$work/own.log" >&2; fail "the uninstall did not say \"$line\" ($round)"; }
  done
done
[[ -z $(pgrep -f -- "--root $own_state --background" || true) ]] ||
  fail "the install's own manager still runs"
CORVANE_ROOT=$own_state "$build/platform/cvsvc" query Own | grep -q "State: 1 Stopped" ||
  fail "the install's own service did not end"
CASE
    fail "the uninstall of a prefix of its own acted beyond it"
  echo "install_layout: the uninstall of a prefix of its own left the machine's root alone"
else
  echo "install_layout: not root or no mount namespaces: the uninstall of a prefix of its own was not run"
fi

if command -v systemd-analyze >/dev/null; then
  # Installed for real under a prefix of our own (without the machine state outside it), so that
  # the programs the unit names exist where it says.
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
  if ! systemd-analyze verify "$prefix/lib/systemd/system/cvsvcd.service" \
      >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify refused the unit"
  fi
  echo "install_layout: systemd-analyze verify passed"
else
  echo "install_layout: no systemd-analyze here, the unit was not verified"
fi
echo "install_layout: the layout is as stated"
