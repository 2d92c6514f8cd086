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

# The installed tool starts the installed manager, not the build tree's (a change starts one,
# a state query does not).
root=$work/root
mkdir "$root"
CORVANE_ROOT=$root "$dest/usr/bin/cvsvc" create LayoutProbe --binpath /bin/true >/dev/null
manager=$(pgrep -f -- "--root $root --background" | head -n 1 || true)
program=$( [[ -n $manager ]] && readlink "/proc/$manager/exe" || true)
CORVANE_ROOT=$root "$dest/usr/bin/cvsvc" shutdown >/dev/null
[[ $program == "$dest/usr/lib/corvane/cvsvcd" ]] || fail "cvsvc started the manager \"$program\""

# The uninstall with the same DESTDIR: nothing the install wrote is left, a file of someone
# else's in our folder stays (and so does its folder), and it says what it leaves on purpose.
echo "not the install's" >"$dest/usr/share/corvane/local.conf"
DESTDIR=$dest "$(dirname "$0")/../../scripts/uninstall" "$build" >"$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log" >&2; fail "scripts/uninstall failed"; }
left=$(cd "$dest" && find . -type f ! -path ./usr/share/corvane/local.conf)
[[ -z $left ]] || fail "the uninstall left files of the install: $left"
[[ -f $dest/usr/share/corvane/local.conf ]] || fail "the uninstall removed a file it did not write"
[[ ! -e $dest/usr/lib/corvane && ! -e $dest/usr/share/corvane/demo ]] ||
  fail "the uninstall left our emptied folders"
grep -q "/var/lib/corvane" "$work/uninstall.log" ||
  fail "the uninstall did not say that it leaves the machine state"
echo "install_layout: the uninstall removed the install"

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
