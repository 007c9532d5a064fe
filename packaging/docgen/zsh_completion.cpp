/*
 * Assembles the zsh completion script as one string. The command tree supplies the shared lookup
 * tables and two help tables, while the walk and the completion function are fixed text. When the
 * script runs, _vexactl lets the walk find the command at the cursor, then offers flag values,
 * flags or subcommands from the tables.
 */
#include "packaging/docgen/completions.h"
#include "packaging/docgen/shell_text.h"

namespace vexa::docgen {
namespace {

// For "--output=js", pending becomes "--output" and compset takes the part up to "=" out of the
// match, so the choices are compared with "js". true and false are offered only in this form,
// since a bool flag does not take the next word. When zsh autoloads the file, its first run is
// already a completion request, so the tail calls _vexactl; a sourced file registers it instead.
constexpr const char* kZshLogic = R"(
_vexactl()
{
    local REPLY command='' lookup='' pending='' arguments=false split=false
    local -a reply choices
    local cur=${words[CURRENT]}
    _vexactl_walk "${(@)words[2,CURRENT-1]}" || return 1

    if [[ -z $pending && $cur == -*=* ]]; then
        pending=${cur%%=*} split=true
        compset -P '*='
    fi
    if [[ -n $pending ]]; then
        _vexactl_flag_value "$command" "$pending"
        case $REPLY in
            (file) _files ;;
            (choice\ *) choices=(${=REPLY#choice }); compadd -a choices ;;
            (bool) [[ $split == true ]] && compadd true false ;;
            (*) return 1 ;;
        esac
        return
    fi

    if [[ $cur == -* ]]; then
        _vexactl_flag_help "$command"
        _describe -t flags 'flag' reply
    elif [[ $arguments == false ]]; then
        _vexactl_command_help "$lookup"
        _describe -t commands 'command' reply
    else
        return 1
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _vexactl "$@"
else
    compdef _vexactl vexactl
fi
)";

// _describe splits an entry at its first unescaped colon, so the help may contain colons but the
// word may not. The quoting keeps each entry one array element.
std::string describedWords(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> quoted;
  for (const auto& [word, help] : entries) quoted.push_back(shellQuote(word + ":" + help));
  return join(quoted, " ");
}

// _vexactl_command_help PATH and _vexactl_flag_help PATH: the words with their help texts for _describe.
std::string helpTables(const std::vector<CommandDoc>& tree) {
  std::string commands = "_vexactl_command_help()\n{\n    case $1 in\n";
  std::string flags = "_vexactl_flag_help()\n{\n    case $1 in\n";
  for (const CommandDoc& doc : tree) {
    const std::string path = shellQuote(subPath(doc));
    if (!doc.subcommands.empty()) {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const command::Command* child : doc.subcommands)
        entries.emplace_back(child->name(), child->shortText());
      commands += "        " + path + ") reply=(" + describedWords(entries) + ") ;;\n";
    }
    std::vector<std::pair<std::string, std::string>> entries;
    for (const command::Flag* flag : acceptedFlags(doc)) {
      // Both spellings of a flag carry the same help text.
      for (const std::string& word : flagWords(*flag)) entries.emplace_back(word, helpWithDefault(*flag));
    }
    flags += "        " + path + ") reply=(" + describedWords(entries) + ") ;;\n";
  }
  // An unknown path empties reply, so no entries of an earlier call are left to offer.
  const std::string end = "        *) reply=() ;;\n    esac\n}\n";
  return commands + end + "\n" + flags + end;
}

}  // namespace

std::string zshCompletion(const std::vector<CommandDoc>& tree) {
  // The #compdef line must stay first, as compinit looks there for the command to bind. kZshLogic
  // must stay last, because its tail may call _vexactl at once and needs the functions above it.
  return "#compdef vexactl\n"
         "# zsh completion for vexactl. Generated from vexactl's command tree by vexactl-docs; change the "
         "commands, not this file.\n\n" +
         shellTables(tree) + shellCommandWalk() + "\n# The words with their help texts, for _describe.\n" +
         helpTables(tree) + kZshLogic;
}

}  // namespace vexa::docgen
