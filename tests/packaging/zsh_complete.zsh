#!/usr/bin/env zsh
# Completes one command line with the zsh completion in DIR, as an interactive zsh would on TAB at its end,
# and prints the candidates sorted, one a line.
#   zsh -f zsh_complete.zsh DIR 'vexactl cr'
# The interactive shell runs on a pseudo-terminal; a compadd wrapper prints every candidate that matches and
# the shell exits once completion has run.
zmodload zsh/zpty
zpty completing zsh -f -i
zpty -w completing "PROMPT=; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w completing 'compadd() { if ((! ${@[(I)-[OAD]]})); then local -a m; builtin compadd -O m "$@";
  print -r -l -- "<""match>"${^m}; fi; builtin compadd "$@"; }'
zpty -w completing 'comppostfuncs=(exit)'
zpty -w -n completing "$2"$'\t'
output=
while zpty -r completing line; do output+=$line; done
print -r -- "$output" | tr -d '\r' | grep -a -o '<match>[^<]*' | sed 's/^<match>//' | sort -u
