#!/usr/bin/env bash
# scripts/install-deps leaves the machine's services as they were: a package that enables its
# server at boot and starts it (as Debian's do) is installed by stand-ins for apt-get, dpkg-query
# and systemctl, and afterwards its unit must be neither enabled nor running, while a unit that
# was enabled and running before stays so; an administrator's policy-rc.d is put back. The
# script must say what it installed and which units it left disabled. Two runs side by side
# take turns, on a lock no other account may open, and install once. Needs root (the script
# installs as root only).
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "install_deps_services: skipped, needs root"
  exit 77
fi
work=$(mktemp -d /tmp/corvane-install-deps-XXXXXX)
trap 'rm -rf "$work"' EXIT
shims=$work/shims
mkdir "$shims"
# The units: "NAME" lines in enabled and active.
printf 'ssh.service\n' >"$work/enabled"
printf 'ssh.service\n' >"$work/active"
# An administrator's own policy, which must come back unchanged.
printf '#!/bin/sh\n# the administrator'"'"'s\nexit 0\n' >"$work/policy-rc.d"
chmod 755 "$work/policy-rc.d"
cp "$work/policy-rc.d" "$work/policy-rc.d.orig"

cat >"$shims/dpkg-query" <<SHIM
#!/bin/sh
# Every package is missing until apt-get installed.
[ -e "$work/installed" ] && printf 'install ok installed'
SHIM
cat >"$shims/getent" <<'SHIM'
#!/bin/sh
echo "corvane:x:999:"
SHIM
cat >"$shims/apt-get" <<SHIM
#!/bin/bash
# A package's postinst: enable the server at boot, then start it unless policy-rc.d forbids it
# (status 101), as invoke-rc.d and deb-systemd-invoke do.
[[ " \$* " == *" install "* ]] || exit 0
echo "apt-get \$*" >>"$work/calls"
[ -e "$work/busy" ] && echo overlap >>"$work/calls"
touch "$work/busy"
sleep "\${SHIM_INSTALL_SECONDS:-0}"
# Holds its install until the file named appears (the other run is then waiting for its turn).
if [ -n "\${SHIM_HOLD_UNTIL:-}" ]; then
  for _ in \$(seq 1200); do [ -e "\$SHIM_HOLD_UNTIL" ] && break; sleep 0.1; done
fi
for unit in fakedb.service ssh.service; do
  grep -qx "\$unit" "$work/enabled" || echo "\$unit" >>"$work/enabled"
  code=0
  "$work/policy-rc.d" "\${unit%.service}" start || code=\$?
  if [[ \$code -ne 101 ]]; then
    grep -qx "\$unit" "$work/active" || echo "\$unit" >>"$work/active"
  fi
done
touch "$work/installed"
rm "$work/busy"
SHIM
cat >"$shims/systemctl" <<SHIM
#!/bin/bash
echo "systemctl \$*" >>"$work/calls"
case "\$1" in
  list-unit-files) sed 's/\$/ enabled enabled/' "$work/enabled" ;;
  list-units) sed 's/\$/ loaded active running/' "$work/active" ;;
  disable) unit=\${@: -1}; sed -i "/^\$unit\\\$/d" "$work/enabled" ;;
  stop) unit=\${@: -1}; sed -i "/^\$unit\\\$/d" "$work/active" ;;
  *) exit 1 ;;
esac
SHIM
chmod 755 "$shims"/*

status=0
fail() { echo "install_deps_services: $*" >&2; status=1; }
out=$(PATH="$shims:$PATH" CORVANE_POLICY_RC_D="$work/policy-rc.d" \
  timeout 60 "$source/scripts/install-deps" demo 2>&1) || fail "install-deps failed: $out"
echo "$out"
grep -qx fakedb.service "$work/enabled" && fail "the new server is enabled at boot"
grep -qx fakedb.service "$work/active" && fail "the new server was started"
grep -qx ssh.service "$work/enabled" || fail "ssh.service, enabled before, was disabled"
grep -qx ssh.service "$work/active" || fail "ssh.service, running before, was stopped"
cmp -s "$work/policy-rc.d" "$work/policy-rc.d.orig" || fail "the administrator's policy-rc.d changed"
[[ $(ls "$work" | grep -c policy-rc.d) -eq 2 ]] || fail "a policy-rc.d copy was left: $(ls "$work")"
[[ $out == *"install-deps: installed build-essential "* ]] || fail "no list of what was installed"
[[ $out == *"left disabled and stopped"*"fakedb.service"* ]] || fail "no list of the units left disabled"
grep -E 'systemctl (disable|stop).*ssh' "$work/calls" && fail "touched ssh.service"

# Two runs side by side take turns: one installs, the other waits and then finds nothing missing.
# The lock they take turns on is root's alone, also where another version left it open to all:
# any account that may open it could hold it.
rm "$work/installed" "$work/calls"
install -m 644 /dev/null "$work/install-deps.lock"
SHIM_HOLD_UNTIL="$work/go" PATH="$shims:$PATH" CORVANE_POLICY_RC_D="$work/policy-rc.d" \
  timeout 150 "$source/scripts/install-deps" demo >"$work/first" 2>&1 &
first=$!
# Under load the first run may take many seconds to reach its install: the second starts only
# once it is there, holding the lock, and the first goes on once the second says it waits.
for _ in $(seq 1200); do
  [ -e "$work/busy" ] && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
[ -e "$work/busy" ] || fail "the first run never reached its install: $(cat "$work/first")"
PATH="$shims:$PATH" CORVANE_POLICY_RC_D="$work/policy-rc.d" \
  timeout 150 "$source/scripts/install-deps" demo >"$work/second" 2>&1 &
second_pid=$!
for _ in $(seq 1200); do
  grep -q "waiting for another run" "$work/second" && break
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
touch "$work/go"
wait "$second_pid" || fail "the second run failed: $(cat "$work/second")"
second=$(cat "$work/second")
wait "$first" || fail "the first run failed: $(cat "$work/first")"
[[ $second == *"waiting for another run"* ]] || fail "the second run did not wait: $second"
[[ $(grep -c '^apt-get .*install' "$work/calls") -eq 1 ]] || fail "installed twice: $(cat "$work/calls")"
grep -q overlap "$work/calls" && fail "the runs installed at once"
[[ $(stat -c '%u %a' "$work/install-deps.lock") == "0 600" ]] ||
  fail "the lock may be opened by others: $(stat -c '%U %a' "$work/install-deps.lock")"
cmp -s "$work/policy-rc.d" "$work/policy-rc.d.orig" || fail "the administrator's policy-rc.d changed"
[[ $status -eq 0 ]] && echo "install_deps_services: the new server stays disabled and stopped; runs take turns"
exit "$status"
