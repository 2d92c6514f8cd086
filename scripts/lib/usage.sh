# Sourced by the scripts in scripts/: a script's opening comment (after the #! line, up to
# "set -euo pipefail") is its usage.

# Taken when the script sources this file, before it changes its directory.
usage_script=$(realpath "$0")

# usage: prints the calling script's opening comment.
usage() {
  sed -n '2,/^set -euo pipefail/{/^set -euo pipefail/d;s/^# \{0,1\}//;p}' "$usage_script"
}

# show_usage: prints the usage on standard output and exits 0. A reader that went away (EPIPE)
# ends it quietly, as it chose; any other failed write (a full disk, a file size limit, a closed
# output) is said, and the script ends with 1.
show_usage() {
  local name said='' status=0
  name=$(basename "$0")
  if ! { : 3>&1; } 2>/dev/null; then
    echo "$name: standard output is closed; what $name had to show is lost" >&2
    exit 1
  fi
  # sed's own words say why; past a file size limit it is told, not ended by SIGXFSZ.
  { said=$(trap '' XFSZ && LC_ALL=C usage 2>&1 >&3 3>&-); } 3>&1 || status=$?
  # 141: sed ended by SIGPIPE, which a reader that went away raises.
  if ((status == 0 || status == 141)) || [[ $said == *"Broken pipe"* ]]; then exit 0; fi
  local reason=${said##*: }
  echo "$name: write standard output: ${reason:-sed ended with status $status}; what it holds" \
    "is incomplete" >&2
  exit 1
}

# visible_text TEXT: TEXT as a terminal may be shown it, on standard output with no line feed:
# each control byte (the tab aside), each byte past ASCII and a backslash before an "x" as
# "\xNN". For a word of a command line or a variable that a script echoes: it may be a name an
# account chose, holding what a terminal obeys (a clipboard write, a return to the line's start).
visible_text() {
  local LC_ALL=C text=$1 shown='' c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    if [[ $c == $'\t' ]] || [[ $c == [\ -~] && ! ($c == '\' && ${text:i+1:1} == x) ]]; then
      shown+=$c
    else
      printf -v c '\\x%02X' "'$c"
      shown+=$c
    fi
  done
  printf '%s' "$shown"
}

# shell_word TEXT: TEXT as one word to paste into bash (a step root is told to take): as it is
# when plain, else quoted, each control byte and byte past ASCII as an escape ($'\NNN').
shell_word() {
  local LC_ALL=C
  printf '%q' "$1"
}

# usage_error [MESSAGE]: says MESSAGE (when given, escaped: it quotes the caller's words) and the
# usage on standard error, and exits 2.
usage_error() {
  [ $# -eq 0 ] || echo "$(basename "$0"): $(visible_text "$1")" >&2
  usage >&2
  exit 2
}

# answer_help ARGS...: with -h or --help as the first argument, prints the usage and exits 0;
# another word starting with "-" is a usage error (exit 2), but "--", which ends the options: the
# script takes it off (skip_end_of_options) and reads what follows as arguments.
answer_help() {
  case "${1:-}" in
    -h | --help) show_usage ;;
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

# at_most_arguments MAX ARGS...: for a script that takes up to MAX words: --help (first) is
# answered, and an option anywhere before "--", or more than MAX words, is a usage error (exit 2),
# said before the script changes anything.
at_most_arguments() {
  local max=$1 word
  shift
  answer_help "$@"
  shift "$(skip_end_of_options "$@")"
  for word in "$@"; do
    case $word in
      -h | --help) usage_error "--help stands first, alone" ;;
      -*) usage_error "unknown option $word" ;;
    esac
  done
  if [ $# -gt "$max" ]; then
    usage_error "takes at most $max arguments, not $#"
  fi
}

# whole_number NAME VALUE: VALUE must be a whole number above 0, else a usage error (exit 2).
whole_number() {
  [[ $2 =~ ^[1-9][0-9]{0,8}$ ]] || usage_error "$1 must be a whole number above 0, not \"$2\""
}
