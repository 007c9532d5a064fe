/*
 * Turns the live command tree into a flat list of records that can be printed without walking the
 * tree again. completeTree has to run before describeTree, or the help command and the help flags
 * it adds are absent from the records. The records point into the tree and own neither commands
 * nor flags, so the tree must outlive them.
 */
#include "packaging/docgen/command_docs.h"

#include <algorithm>
#include <sstream>

#include "platform/text/quote.h"

namespace vexa::docgen {
namespace {

void addHelpFlags(command::Command& command) {
  command.addHelpFlag();
  for (command::Command* child : command.commands()) addHelpFlags(*child);
}

// Of flags with the same name the first one seen stays, so the order of the sets decides: describe
// passes the nearest ancestor first, and its flag hides one of that name further up. Sorting waits
// until the end, since it loses that order.
std::vector<const command::Flag*> flagsOf(const std::vector<const command::FlagSet*>& sets) {
  std::vector<const command::Flag*> flags;
  for (const command::FlagSet* set : sets) {
    for (const command::Flag* flag : set->sorted()) {
      if (std::ranges::none_of(flags, [&](const command::Flag* seen) { return seen->name == flag->name; })) {
        flags.push_back(flag);
      }
    }
  }
  std::ranges::sort(flags, {}, &command::Flag::name);
  return flags;
}

// The lines of the help's "Usage:" block, so the documents show exactly what the help shows.
std::vector<std::string> usageLines(const command::Command& command) {
  std::istringstream usage(command.usageText());
  std::vector<std::string> lines;
  std::string line;
  std::getline(usage, line);  // "Usage:"
  while (std::getline(usage, line) && !line.empty())
    lines.push_back(line.substr(line.find_first_not_of(' ')));
  return lines;
}

void describe(command::Command& command, std::vector<std::string> words, std::vector<CommandDoc>& docs) {
  std::vector<const command::FlagSet*> inheritedSets;
  for (command::Command* ancestor = command.parent(); ancestor != nullptr; ancestor = ancestor->parent()) {
    inheritedSets.push_back(&ancestor->persistentFlags());
  }
  CommandDoc doc{
      .command = &command,
      .path = command.commandPath(),
      .words = words,
      .usageLines = usageLines(command),
      .subcommands = {},
      .flags = flagsOf({&command.flags(), &command.persistentFlags()}),
      .inherited = flagsOf(inheritedSets),
  };
  const std::vector<command::Command*> children = command.commands();
  doc.subcommands.assign(children.begin(), children.end());
  // Added before the children are visited, which puts a parent ahead of its subtree. The loop
  // below reads the separate list of children, as doc has been moved from.
  docs.push_back(std::move(doc));
  for (command::Command* child : children) {
    std::vector<std::string> childWords = words;
    childWords.push_back(child->name());
    describe(*child, std::move(childWords), docs);
  }
}

}  // namespace

void completeTree(command::Command& root, command::Streams helpStreams) {
  command::ensureHelpCommand(root, helpStreams);
  // Runs once the help command is in place, so that it gets a help flag as well.
  addHelpFlags(root);
}

std::vector<CommandDoc> describeTree(command::Command& root) {
  std::vector<CommandDoc> docs;
  describe(root, {}, docs);
  return docs;
}

std::vector<const command::Flag*> acceptedFlags(const CommandDoc& doc) {
  std::vector<const command::Flag*> flags = doc.flags;
  flags.insert(flags.end(), doc.inherited.begin(), doc.inherited.end());
  return flags;
}

std::string helpWithDefault(const command::Flag& flag) {
  if (flag.defaultIsZero()) return flag.usage;
  // Text defaults are quoted, so a string shows as (default "krel") and a number as (default 3).
  const bool quoted = flag.kind == command::FlagKind::String;
  return flag.usage + " (default " + (quoted ? text::quoteWord(flag.defaultText) : flag.defaultText) + ")";
}

std::string typeWord(const command::Flag& flag) {
  switch (flag.kind) {
    case command::FlagKind::String:
      return "string";
    case command::FlagKind::Int:
      return "int";
    case command::FlagKind::Bool:
      break;
  }
  return "";
}

}  // namespace vexa::docgen
