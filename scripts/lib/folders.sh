# Sourced by the scripts that root runs and that write by path (scripts/build, check-readme,
# install-deps): the folders they may write in.

# tree_owner_trusted: the user who ran sudo when the tree this script lies in is theirs (the
# scripts root runs are theirs then, so root trusts their folders as much), else nothing.
tree_owner_trusted() {
  local top
  top=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)
  [ -n "${SUDO_UID:-}" ] && [ "$(stat -c %u -- "$top")" = "$SUDO_UID" ] && echo "$SUDO_UID"
  return 0
}

# folder_problem FOLDER [UID]: why root must not write by path in FOLDER (or, where it does not
# exist yet, the nearest folder above it), or nothing. Every folder from / down to it must belong
# to root (or to UID, or to a uid no account has) and no one else may write it; a sticky folder
# such as /tmp only above.
# Another account could otherwise plant links there that root then writes through.
folder_problem() {
  local path=$1 trusted=${2:-0} physical owner group mode writers part rest walked=/
  while [ ! -d "$path" ]; do path=$(dirname -- "$path"); done
  physical=$(cd -P -- "$path" && pwd) || { echo "$path cannot be entered"; return; }
  rest=${physical#/}
  while :; do
    read -r owner group mode < <(stat -c '%u %g %a' -- "$walked") || {
      echo "$walked cannot be looked at"
      return
    }
    # A uid that no account of this machine has (a checkout a container mounted) acts only as
    # root lets it.
    if [ "$owner" != 0 ] && [ "$owner" != "$trusted" ] && getent passwd "$owner" >/dev/null; then
      echo "$walked belongs to user $(id -nu "$owner")"
      return
    fi
    # Root's own group writing (a umask of 002) lets in no other account.
    writers=$((8#$mode & 8#002))
    [ "$group" = 0 ] || writers=$((8#$mode & 8#022))
    if ((writers != 0)) && { [ -z "$rest" ] || (((8#$mode & 8#1000) == 0)); }; then
      echo "$walked may be written by others (mode $mode)"
      return
    fi
    [ -n "$rest" ] || return 0
    part=${rest%%/*}
    [ "$part" = "$rest" ] && rest= || rest=${rest#*/}
    walked=${walked%/}/$part
  done
}

# open_lock FILE: opens FILE, a lock in a folder where only root makes files, on the descriptor
# lock_fd, for flock. It is root's alone (0600): any account that may open a file may flock it,
# and so hold root's run for as long as it likes. One that another version left open to others
# is made anew.
open_lock() {
  local mask
  if [ -e "$1" ] && [ "$(stat -c '%u %a' -- "$1")" != "0 600" ]; then rm -f -- "$1"; fi
  mask=$(umask)
  umask 077
  exec {lock_fd}>>"$1"
  umask "$mask"
}
