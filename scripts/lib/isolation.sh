# Sourced by the scripts that run steps listening on fixed ports (check-run, check-readme).

# isolated: 1 where this run may give a step namespaces of its own (as root, with `ip`, on a
# machine that lets it make network and mount namespaces), else 0.
isolated=0
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && unshare --net --mount true 2>/dev/null; then
  isolated=1
fi

# run_isolated SCRIPT: runs SCRIPT with bash; where it may, in a network namespace of its own
# (only loopback, so that neither the machine's services nor another test run can take its fixed
# ports) with a private /run/netns (for the namespaces a step names), else as it stands.
run_isolated() {
  if ((isolated)); then
    unshare --net --mount --propagation private bash -c '
      ip link set lo up && mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns &&
        exec bash -c "$1"' _ "$1"
  else
    bash -c "$1"
  fi
}
