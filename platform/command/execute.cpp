// Command selection, suggestions, the help command and the run sequence.

#include <algorithm>
#include <cctype>

#include "platform/command/command.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace vexa::command {
namespace {

// A flag the command does not know counts as one that takes a value.
bool takesValue(const Flag* flag) { return flag == nullptr || flag->kind != FlagKind::Bool; }

// The words that may name subcommands, in order, with flag words and their values passed over.
std::vector<std::string> commandWords(const Command& command, const std::vector<std::string>& words) {
  // Values are recognised by the flags of this one command, so the same words can give a different
  // result for another command.
  const FlagView flags = command.allFlags();
  std::vector<std::string> result;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    const bool longWithoutValue = word.starts_with("--") && word.find('=') == std::string::npos;
    const bool lonelyLetter = word.size() == 2 && word[0] == '-' && word[1] != '=';
    // An unknown flag also passes over the word after it: if the root has no flag "bogus",
    // "--bogus foo" leaves no command word, select reports nothing, and parseFlags then answers
    // "unknown flag: --bogus" rather than calling foo an unknown command.
    if (longWithoutValue && takesValue(flags.find(std::string_view(word).substr(2)))) {
      // When the flag is the last word, i passes the end and the loop simply stops.
      ++i;
    } else if (!longWithoutValue && lonelyLetter && takesValue(flags.findShorthand(word[1]))) {
      ++i;
    } else if (!word.empty() && word.front() != '-') {
      result.push_back(word);
    }
  }
  return result;
}

std::vector<std::string> withoutFirst(std::vector<std::string> words, const std::string& word) {
  if (auto found = std::ranges::find(words, word); found != words.end()) words.erase(found);
  return words;
}

// Edit distance by insertion, deletion and replacement, kept in a single row: after round i,
// row[j] is the cost of turning the first i characters of a into the first j of b. For "ab" and
// "b" the row goes from 0 1 to 1 1 to 2 1, so the result is 1. Two swapped neighbours cost 2.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The previous round's value must be saved before it is overwritten, because the next column
      // uses it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string suggestions(const Command& root, std::string_view typed, const Command* helpCommand) {
  const std::string word = text::lowerAscii(typed);
  std::string text;
  for (const Command* candidate : root.commands()) {
    if (candidate == helpCommand) continue;
    const std::string name = text::lowerAscii(candidate->name());
    // Both sides are compared in lower case, but the name is printed as declared. The prefix test
    // lets a short beginning of a long name match although it is more than two edits away.
    if (levenshtein(word, name) <= 2 || name.starts_with(word)) text += "\t" + candidate->name() + "\n";
  }
  return text.empty() ? text : "\n\nDid you mean this?\n" + text;
}

struct Selection {
  Command* command = nullptr;
  std::vector<std::string> words;
  std::optional<std::string> error;
};

// Descends one subcommand per round and drops each matched name, so the words that remain are the
// flags and arguments of the command reached.
Selection select(Command& root, std::vector<std::string> words, const Command* helpCommand) {
  Command* current = &root;
  for (;;) {
    // This must be worked out again at each level, since the flags known there decide which words
    // are values.
    const std::vector<std::string> names = commandWords(*current, words);
    if (names.empty()) break;
    Command* next = current->findSubcommand(names.front());
    if (next == nullptr) break;
    words = withoutFirst(std::move(words), names.front());
    current = next;
  }
  Selection selection{current, std::move(words), std::nullopt};
  // A leftover word is an error just at the root; below it, the word stays in the selection as an
  // argument.
  if (current == &root) {
    const std::vector<std::string> left = commandWords(root, selection.words);
    if (!left.empty()) {
      selection.error = "unknown command " + text::quoteWord(left.front()) + " for " +
                        text::quoteWord(root.commandPath()) + suggestions(root, left.front(), helpCommand);
    }
  }
  return selection;
}

}  // namespace

// The help command prints the help of the command its words name, or the root's usage when they name none.
Command& ensureHelpCommand(Command& root, Streams streams) {
  if (Command* existing = root.findSubcommand("help")) return *existing;
  // The closure holds root by reference and is stored in a command under root, so root must stay
  // at the same address while that command can run.
  auto show = [&root, streams](Command&, const std::vector<std::string>& topic) {
    Selection found = select(root, topic, root.findSubcommand("help"));
    if (found.error) {
      streams.err << "Unknown help topic " + text::quoteWordList(topic) + "\n" + root.usageText();
    } else {
      found.command->addHelpFlag();
      streams.out << found.command->helpText();
    }
    return 0;
  };
  return root.addCommand(
      std::make_unique<Command>("help [command]", "Help about any command",
                                "Help provides help for any command in the application.\nSimply type " +
                                    root.name() + " help [path to command] for full details.",
                                show));
}

ExecuteResult execute(Command& root, const std::vector<std::string>& words, Streams streams) {
  // This comes before selection so that "help" can be found like any other subcommand.
  Command* helpCommand = &ensureHelpCommand(root, streams);

  Selection selection = select(root, words, helpCommand);
  if (selection.error) {
    streams.err << "Error: " + *selection.error + "\nRun '" + root.commandPath() + " --help' for usage.\n";
    return {.status = 1, .error = selection.error};
  }

  Command& command = *selection.command;
  // The flag has to exist before the words are parsed, or --help could be rejected as unknown.
  command.addHelpFlag();
  ParseResult parsed = parseFlags(command.allFlags(), selection.words);
  if (parsed.error) {
    streams.err << "Error: " + *parsed.error + "\n" + command.usageText() + "\n";
    return {.status = 1, .error = parsed.error};
  }

  const Flag* help = command.allFlags().find("help");
  // std::get throws when the target is of another type, so a flag named "help" must be a boolean
  // one.
  const bool helpAsked = help != nullptr && *std::get<bool*>(help->target);
  // On this path neither the init hook nor the command's own function is called.
  if (helpAsked || !command.runnable()) {
    streams.out << command.helpText();
    return {};
  }

  // The hook runs after parsing, when the option variables already hold their values. A status
  // from it ends the run before the command starts; nullopt lets the run go on.
  if (root.initHook_) {
    if (std::optional<int> status = root.initHook_()) return {.status = *status, .error = std::nullopt};
  }
  return {.status = command.run_(command, parsed.arguments), .error = std::nullopt};
}

}  // namespace vexa::command
