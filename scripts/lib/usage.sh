# Sourced by the scripts in scripts/: a script's opening comment (after the #! line, up to
# "set -euo pipefail") is its usage.

# Taken when the script sources this file, before it changes its directory.
usage_script=$(realpath "$0")

# usage: prints the calling script's opening comment.
usage() {
  sed -n '2,/^set -euo pipefail/{/^set -euo pipefail/d;s/^# \{0,1\}//;p}' "$usage_script"
}

# usage_error [MESSAGE]: says MESSAGE (when given) and the usage on standard error, and exits 2.
usage_error() {
  [ $# -eq 0 ] || echo "$(basename "$0"): $1" >&2
  usage >&2
  exit 2
}

# answer_help ARGS...: with -h or --help as the first argument, prints the usage and exits 0;
# another word starting with "-" is a usage error (exit 2), but "--", which ends the options: the
# script takes it off (skip_end_of_options) and reads what follows as arguments.
answer_help() {
  case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    --) ;;
    -*) usage_error "unknown option $1" ;;
  esac
}

# skip_end_of_options ARGS...: 1 when ARGS start with "--" (shift that many), else 0:
#   shift "$(skip_end_of_options "$@")"
skip_end_of_options() {
  if [ "${1:-}" = -- ]; then echo 1; else echo 0; fi
}

# no_arguments ARGS...: for a script that takes none: --help is answered, a lone "--" is
# nothing, anything else is a usage error (exit 2).
no_arguments() {
  answer_help "$@"
  shift "$(skip_end_of_options "$@")"
  if [ $# -gt 0 ]; then
    usage_error "takes no arguments, not \"$1\""
  fi
}
