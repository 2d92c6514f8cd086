#!/usr/bin/env bash
# Product code reads from its environment only what its users set for it (the machine root, the
# locale, the pager, the display, what systemd and Qt hand a program), or, through
# platform::testSetting alone, one of the variables the tests change programs with, which only
# the tests' build reads (docs/testing.md). Every read found must be one reviewed below: a new
# one fails until it is either a test setting read through testSetting or added with its reason.
# Product code: the folders' sources, not their tests/ and fuzz/, nor testsupport/, tests/ and
# bench/.
set -euo pipefail
cd "$(dirname "$0")/../.."
# FILE|CALL (as the listing below shows it)|why the program reads it
reviewed=(
  "database/tools/cvschema.cpp|getenv(\"CVSCHEMA_CONNECTION\")|the tool's connection string, kept out of its command line"
  "foundation/paths.cpp|environ|declared for the lookup of a variable named in a value (any case)"
  "foundation/paths.cpp|getenv(kRootVariable)|CORVANE_ROOT, the machine root"
  "foundation/paths.cpp|getenv(exact.c_str()|a variable a registry value names (%NAME%), as Windows expands it"
  "foundation/paths.cpp|environ|the same lookup in any case"
  "platform/command_line.cpp|getenv(\"QT_QPA_PLATFORM\")|Qt's platform, to say why a dialog cannot open"
  "platform/command_line.cpp|getenv(\"QT_QPA_PLATFORM_PLUGIN_PATH\")|where Qt looks for its platforms, to refuse one it does not have"
  "platform/command_line.cpp|getenv(name)|DISPLAY and the like, to say why a dialog cannot open"
  "platform/test_setting.cpp|getenv(name)|the tests' settings, read in the tests' build only"
  "platform/services/readiness.cpp|getenv(name.c_str()|NOTIFY_SOCKET, from the service manager or systemd"
  "platform/services/readiness.cpp|getenv(name.c_str()|NOTIFY_SOCKET, unset once read"
  "platform/services/manager_log.cpp|getenv(\"INVOCATION_ID\")|systemd's: the unit's journal stamps each line"
  "platform/services/manager_log.cpp|getenv(\"JOURNAL_STREAM\")|systemd's: the unit's journal stamps each line"
  "platform/fail_point.cpp|getenv(kVariable)|CORVANE_FAIL_POINTS, compiled in the tests' build only"
  "platform/program_start.h|environ|a comment: the started program never gets it"
  "platform/display_connection.cpp|getenv(\"DISPLAY\")|the X display a dialog opens"
  "platform/tools/tool_args.h|getenv(kRootVariable)|the machine root, for every tool of platform/tools"
  "platform/tools/cveventlog.cpp|getenv(name)|LC_ALL, LC_MESSAGES, LANG: the language of the messages"
  "platform/tools/pager.h|environ|declared for the pager's environment"
  "platform/tools/pager.h|getenv(name)|SUDO_UID, PKEXEC_UID: whether another user ran the tool, whose pager it must not run"
  "platform/tools/pager.h|getenv(\"DOAS_USER\")|the same for doas"
  "platform/tools/pager.h|getenv(\"PAGER\")|the user's own pager, taken only when the tool runs as its caller"
  "platform/tools/pager.h|environ|the user's environment for the user's own pager"
  "platform/tools/pager.h|getenv(\"LESS\")|the user's less options"
  "platform/program_start.cpp|environ|declared for a program started for the user"
  "platform/program_start.cpp|getenv(key.c_str()|the variables a caller names to hand on (locale, zone, sanitizers)"
  "platform/program_start.cpp|environ|the user's environment for a program started for the user"
)
folders=(agentconfig agentheartbeat configassistant database foundation networkservices performance
  platform servicecore tools)
found=$(grep -rnoE '\b(secure_getenv|getenv|qgetenv|qEnvironmentVariable[A-Za-z]*)\s*\([^)]*\)|\benviron\b' \
  --include='*.cpp' --include='*.h' "${folders[@]}" | grep -vE '^[^:]*/(tests|fuzz)/' || true)
declare -A left=()
for entry in "${reviewed[@]}"; do
  key=${entry%|*}
  left[$key]=$((${left[$key]:-0} + 1))
done
status=0
while IFS= read -r hit; do
  [[ -n $hit ]] || continue
  file=${hit%%:*}
  call=${hit#*:}
  call=${call#*:}
  key="$file|$call"
  if [[ ${left[$key]:-0} -gt 0 ]]; then
    left[$key]=$((left[$key] - 1))
  else
    echo "environment_reads: ${hit%:*} reads $call, which is on no reviewed line: a variable the" \
      "tests set is read through platform::testSetting (the tests' build only); any other gets" \
      "a line here with its reason" >&2
    status=1
  fi
done <<<"$found"
for key in "${!left[@]}"; do
  if [[ ${left[$key]} -gt 0 ]]; then
    echo "environment_reads: no longer read, so no longer reviewed: $key (remove its line)"
  fi
done
[[ $status -eq 0 ]] && echo "environment_reads: every read of the environment is reviewed"
exit "$status"
