/*
 * Builds the fish completion script from tables, a fixed walk function and one complete line for
 * each subcommand and accepted flag. When fish completes a word, the conditions on those lines run
 * the walk over the words before the cursor, and the walk asks the tables which words are
 * subcommands and which flags take a value. The same path text, empty for the root, links tables,
 * conditions and walk, so all three must build it alike.
 */
#include "packaging/docgen/completions.h"
#include "packaging/docgen/shell_text.h"

namespace vexa::docgen {
namespace {

// With "vexactl help backup " before the cursor, "help" becomes the command and clears the lookup,
// then "backup" moves only the lookup, so the walk prints words, help and backup: subcommands of
// backup are offered, but flags of help. A flag that the tables do not know gets no answer, which
// is not "bool", so the word after it is skipped as its value. The last line turns file names off
// except where a flag asks for them.
constexpr const char* kFishLogic = R"(
# Follows the words before the cursor as vexactl selects its command: flags and their values are passed over,
# a word that names a subcommand descends into it, any other word is an argument. After "help" the words name
# the command whose help is wanted. Prints the state (words, arguments or ended), the command and the path
# whose subcommands come next.
function __vexactl_walk
    set -l state words
    set -l command ''
    set -l lookup ''
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
        else if test "$word" = --
            set state ended
            break
        else if string match -qr -- '^--[^=]*=' $word
        else if string match -qr -- '^(--.+|-.)$' $word
            set -l kind (__vexactl_flag_value "$command" $word)
            if test "$kind" != bool
                set skip 1
            end
        else if string match -q -- '-*' $word
        else if test $state = words; and contains -- $word (__vexactl_subcommands "$lookup")
            set lookup (string trim -- "$lookup $word")
            if test -z "$command"; and test "$lookup" = help
                set command help
                set lookup ''
            else if test "$command" != help
                set command $lookup
            end
        else
            set state arguments
        end
    end
    printf '%s\n' $state "$command" "$lookup"
end

function __vexactl_commands_at --argument-names path
    set -l walk (__vexactl_walk)
    test "$walk[1]" = words; and test "$walk[3]" = "$path"
end

function __vexactl_flags_of --argument-names path
    set -l walk (__vexactl_walk)
    test "$walk[1]" != ended; and test "$walk[2]" = "$path"
end

complete -c vexactl -f
)";

std::string fishTables(const std::vector<CommandDoc>& tree) {
  std::string subcommands = "function __vexactl_subcommands --argument-names path\n    switch \"$path\"\n";
  std::string values =
      "function __vexactl_flag_value --argument-names path flag\n    switch \"$path/$flag\"\n";
  for (const CommandDoc& doc : tree) {
    const std::string path = subPath(doc);
    if (!doc.subcommands.empty()) {
      std::vector<std::string> names;
      for (const command::Command* child : doc.subcommands) names.push_back(fishQuote(child->name()));
      subcommands +=
          "        case " + fishQuote(path) + "\n            printf '%s\\n' " + join(names, " ") + "\n";
    }
    for (const command::Flag* flag : acceptedFlags(doc)) {
      std::vector<std::string> patterns;
      // For the root the path is empty, giving patterns such as /--help; below it they look like
      // backup cluster/--help.
      for (const std::string& word : flagWords(*flag)) patterns.push_back(fishQuote(path + "/" + word));
      values += "        case " + join(patterns, " ") + "\n            echo " +
                fishQuote(flag->kind == command::FlagKind::Bool ? "bool" : "value") + "\n";
    }
  }
  return subcommands + "    end\nend\n\n" + values + "    end\nend\n";
}

std::string fishCompletes(const std::vector<CommandDoc>& tree) {
  std::string out;
  for (const CommandDoc& doc : tree) {
    const std::string path = subPath(doc);
    for (const command::Command* child : doc.subcommands) {
      // The inner quotes keep a path with a blank one argument and pass the root's empty path as
      // an empty argument; fishQuote then quotes the condition as a whole.
      out += "complete -c vexactl -n " + fishQuote("__vexactl_commands_at '" + path + "'") + " -a " +
             fishQuote(child->name()) + " -d " + fishQuote(child->shortText()) + "\n";
    }
    for (const command::Flag* flag : acceptedFlags(doc)) {
      out += "complete -c vexactl -n " + fishQuote("__vexactl_flags_of '" + path + "'");
      if (flag->shorthand != 0) out += " -s " + std::string(1, flag->shorthand);
      out += " -l " + flag->name;
      if (flag->kind != command::FlagKind::Bool) {
        // -r demands a value and -F allows file names again; -x demands a value and offers no
        // files. A boolean flag gets none of these, so the word after it is completed on its own.
        switch (flag->hint) {
          case command::ValueHint::File:
            out += " -r -F";
            break;
          case command::ValueHint::Choice:
            out += " -x -a " + fishQuote(join(flag->choices, " "));
            break;
          case command::ValueHint::Text:
            out += " -x";
            break;
        }
      }
      out += " -d " + fishQuote(helpWithDefault(*flag)) + "\n";
    }
  }
  return out;
}

}  // namespace

std::string fishCompletion(const std::vector<CommandDoc>& tree) {
  return "# fish completion for vexactl. Generated from vexactl's command tree by vexactl-docs; change the "
         "commands, not this file.\n\n" +
         fishTables(tree) + kFishLogic + fishCompletes(tree);
}

}  // namespace vexa::docgen
