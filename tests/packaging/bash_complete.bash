#!/usr/bin/env bash
# Completes command lines with the generated bash completion, as bash would on TAB at their end: reads one line
# per input line and prints the candidates of each sorted on one output line, separated by blanks.
#   bash_complete.bash with|without COMPLETION_FILE < lines
# "with" loads bash-completion first (its _init_completion and _filedir), "without" uses the file alone.
set -uo pipefail
mode=$1 file=$2

if [[ $mode == with ]]; then
  # shellcheck disable=SC1091
  source /usr/share/bash-completion/bash_completion
fi
# shellcheck disable=SC1090
source "$file"
spec=$(complete -p vexactl) || exit 1
function=${spec#*-F }
function=${function%% *}

complete_line() {
  local line=$1 word
  local -a blank_words
  # Split as bash does with the default COMP_WORDBREAKS: at blanks, and an equals sign is a word of its own.
  COMP_WORDS=()
  read -ra blank_words <<<"$line"
  for word in "${blank_words[@]}"; do
    while [[ $word == *=* ]]; do
      [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
      COMP_WORDS+=("=")
      word=${word#*=}
    done
    [[ -n $word ]] && COMP_WORDS+=("$word")
  done
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$function" vexactl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if ((${#COMPREPLY[@]})); then
    printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
  else
    echo
  fi
}

while IFS= read -r input; do complete_line "$input"; done
