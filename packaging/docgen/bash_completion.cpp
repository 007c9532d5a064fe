/*
 * Builds the bash completion script by joining the tables made from the command tree, the command
 * walk shared with zsh, and a fixed block of bash. In that block _vexactl owns the local variables
 * and its helpers fill them, which works because bash lets a called function see its caller's
 * locals. After the walk, a flag still waiting for its value is completed first, then a word
 * starting with a dash as a flag, and otherwise a subcommand, unless an argument has already been
 * given.
 */
#include "packaging/docgen/completions.h"

namespace vexa::docgen {
namespace {

// The part that reads the command line; the tables above it say what each command accepts.
constexpr const char* kBashLogic = R"(
# The words up to the cursor when bash-completion is not loaded, with "--flag=value" put back together where
# bash split it at the equals sign.
_vexactl_words()
{
    local i word
    words=() cword=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        if ((${#words[@]} > 0)) && [[ $word == = || ${COMP_WORDS[i - 1]} == = ]]; then
            words[${#words[@]} - 1]+=$word
        else
            words+=("$word")
        fi
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    cur=${words[cword]}
    prev=
    ((cword > 0)) && prev=${words[cword - 1]}
    if [[ $cur == -*=* ]]; then
        prev=${cur%%=*} cur=${cur#*=} split=true
    fi
}

# The candidates that compgen finds for the word at the cursor, one per line so that blanks survive.
_vexactl_reply()
{
    mapfile -t COMPREPLY < <(compgen "$@" -- "$cur")
}

_vexactl_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        compopt -o filenames 2>/dev/null
        _vexactl_reply -f
    fi
}

_vexactl()
{
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        _vexactl_words
    fi

    local REPLY command='' lookup='' pending='' arguments=false
    ((cword > 0)) && _vexactl_walk "${words[@]:1:cword-1}" || return

    [[ -z $pending && $split == true ]] && pending=$prev
    if [[ -n $pending ]]; then
        _vexactl_flag_value "$command" "$pending"
        case $REPLY in
            file) _vexactl_files ;;
            choice\ *) _vexactl_reply -W "${REPLY#choice }" ;;
            bool) [[ $split == true ]] && _vexactl_reply -W 'true false' ;;
        esac
        return
    fi

    if [[ $cur == -* ]]; then
        _vexactl_flags "$command"
        _vexactl_reply -W "$REPLY"
    elif [[ $arguments == false ]]; then
        _vexactl_subcommands "$lookup"
        _vexactl_reply -W "$REPLY"
    fi
} &&
    complete -F _vexactl vexactl

# ex: filetype=sh
)";

}  // namespace

std::string bashCompletion(const std::vector<CommandDoc>& tree) {
  // The two literals join into one header, and the rest is std::string addition. The fixed block
  // comes last and ends by registering _vexactl, so by then the functions it calls from the other
  // two parts are defined.
  return "# bash completion for vexactl                               -*- shell-script -*-\n"
         "# Generated from vexactl's command tree by vexactl-docs; change the commands, not this file.\n\n" +
         shellTables(tree) + shellCommandWalk() + kBashLogic;
}

}  // namespace vexa::docgen
