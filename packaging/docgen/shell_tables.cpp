/*
 * Writes the shell functions that completion scripts use to look up commands and flags.
 * shellTables turns the command tree into three case tables that answer in REPLY, and
 * shellCommandWalk returns the fixed loop that asks two of them which command the cursor is in.
 * The small helpers spell the paths, flag words and value kinds, so the rows of different tables
 * agree on their keys.
 */
#include "packaging/docgen/completions.h"
#include "packaging/docgen/shell_text.h"

namespace vexa::docgen {

namespace {

// Written in the syntax that bash and zsh both read.
constexpr const char* kCommandWalk = R"(
# Follows the words between vexactl and the cursor as vexactl selects its command: flags and their values are
# passed over, a word that names a subcommand descends into it, any other word is an argument. After "help" the
# words name the command whose help is wanted. Sets the caller's command, lookup, pending (a flag whose value
# is the word at the cursor) and arguments; fails after "--", where nothing is completed.
_vexactl_walk()
{
    local word
    while (($# > 0)); do
        word=$1
        shift
        case $word in
            --) return 1 ;;
            --*=*) ;;
            --* | -?)
                _vexactl_flag_value "$command" "$word"
                if [[ $REPLY != bool ]]; then
                    if (($# == 0)); then
                        pending=$word
                    else
                        shift
                    fi
                fi
                ;;
            -*) ;;
            *)
                _vexactl_subcommands "$lookup"
                if [[ $arguments == false && " $REPLY " == *" $word "* ]]; then
                    lookup=${lookup:+$lookup }$word
                    if [[ -z $command && $lookup == help ]]; then
                        command=help lookup=''
                    elif [[ $command != help ]]; then
                        command=$lookup
                    fi
                else
                    arguments=true
                fi
                ;;
        esac
    done
    return 0
}
)";

}  // namespace

// The walk calls _vexactl_subcommands and _vexactl_flag_value, so a script needs the text of
// shellTables as well.
std::string shellCommandWalk() { return kCommandWalk; }

// Bool is settled before the hint is looked at, and the walk compares for exactly this word to
// know that no value follows. A choice flag with json and yaml gives "choice json yaml".
std::string valueKind(const command::Flag& flag) {
  if (flag.kind == command::FlagKind::Bool) return "bool";
  switch (flag.hint) {
    case command::ValueHint::File:
      return "file";
    case command::ValueHint::Choice:
      return "choice " + join(flag.choices, " ");
    case command::ValueHint::Text:
      break;
  }
  return "text";
}

// The long form comes first; a shorthand of 0 means there is none. Name "output" with shorthand
// 'o' gives "--output" and "-o".
std::vector<std::string> flagWords(const command::Flag& flag) {
  std::vector<std::string> words{"--" + flag.name};
  if (flag.shorthand != 0) words.push_back(std::string("-") + flag.shorthand);
  return words;
}

std::string subPath(const CommandDoc& doc) { return join(doc.words, " "); }

std::string shellTables(const std::vector<CommandDoc>& tree) {
  std::string subcommands =
      "# The command words below a command path (the words after vexactl, joined by blanks).\n"
      "_vexactl_subcommands()\n{\n    case $1 in\n";
  std::string flags = "# The flag words that a command accepts.\n_vexactl_flags()\n{\n    case $1 in\n";
  std::string values =
      "# What follows a flag of a command: bool, file, text or choice and its words; empty for an unknown "
      "flag.\n_vexactl_flag_value()\n{\n    case $1/$2 in\n";
  for (const CommandDoc& doc : tree) {
    const std::string path = subPath(doc);
    // A command without subcommands gets no row and falls to the default branch, which answers
    // with an empty REPLY.
    if (!doc.subcommands.empty()) {
      std::vector<std::string> names;
      for (const command::Command* child : doc.subcommands) names.push_back(child->name());
      subcommands += "        " + shellQuote(path) + ") REPLY=" + shellQuote(join(names, " ")) + " ;;\n";
    }
    std::vector<std::string> words;
    // One pass fills both the word list and the value rows, so a flag that is offered also has a
    // known value kind. For path "backup cluster" the pattern is 'backup cluster/--output'|'backup
    // cluster/-o'.
    for (const command::Flag* flag : acceptedFlags(doc)) {
      std::vector<std::string> patterns;
      for (const std::string& word : flagWords(*flag)) {
        words.push_back(word);
        patterns.push_back(shellQuote(path + "/" + word));
      }
      values += "        " + join(patterns, "|") + ") REPLY=" + shellQuote(valueKind(*flag)) + " ;;\n";
    }
    flags += "        " + shellQuote(path) + ") REPLY=" + shellQuote(join(words, " ")) + " ;;\n";
  }
  // The default branch clears REPLY, or the answer of an earlier lookup would remain. The walk
  // reads an empty answer as "not bool" and passes over the word after an unknown flag.
  const std::string end = "        *) REPLY='' ;;\n    esac\n}\n";
  return subcommands + end + "\n" + flags + end + "\n" + values + end;
}

}  // namespace vexa::docgen
