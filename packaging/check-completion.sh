#!/usr/bin/env bash
# check-completion.sh COMPLETION STATION: every command, subcommand and option
# that "STATION ... --help" lists is offered by the bash completion at its
# place, so a command added to the tool without its completion fails here.
set -euo pipefail
source "$1"
station=$2
fail=0

# Candidates the completion offers for "station WORDS... CUR".
offered() {
  local cur=$1
  shift
  COMP_WORDS=(station "$@" "$cur")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _station
  printf '%s\n' "${COMPREPLY[@]}"
}

# Names listed in one section (Options:, Subcommands:) of a help text.
section() {
  awk -v want="$1:" '
    /^[A-Z][a-z]*:$/ { in_section = ($0 == want); next }
    /^$/ { in_section = 0 }
    in_section && /^  [^ ]/ { print $1 }' | tr ',' '\n' | sed 's/[= ].*//'
}

check() {
  local help subcommands options name
  help=$("$station" "$@" --help)
  subcommands=$(section Subcommands <<<"$help")
  options=$(section Options <<<"$help")
  for name in $subcommands; do
    if ! offered "" "$@" | grep -x -- "$name" >/dev/null; then
      echo "FAIL: station $* <TAB> does not offer $name"
      fail=1
    fi
    check "$@" "$name"
  done
  for name in $options; do
    [[ $name == -h ]] && continue
    if ! offered - "$@" | grep -x -- "$name" >/dev/null && ! offered "" "$@" | grep -x -- "$name" >/dev/null; then
      echo "FAIL: station $* -<TAB> does not offer $name"
      fail=1
    fi
  done
}

check
[[ $fail -eq 0 ]] && echo "the completion offers every command and option of station --help"
exit $fail
