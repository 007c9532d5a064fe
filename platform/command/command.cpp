/*
 * Builds the tree of commands and the usage and help texts generated from it. A command owns its
 * children and points back to its parent; paths, the root and inherited flags are found by
 * following the parent links upwards. Flag sets are gathered from the command outwards, local
 * before persistent before the ancestors', and usageText turns them into aligned lines. A help
 * flag is listed only once addHelpFlag has run, so it must be called before the text is made.
 */
#include "platform/command/command.h"

#include <algorithm>
#include <cctype>

#include "platform/text/quote.h"

namespace vexa::command {

Command::Command(std::string use, std::string shortText, std::string longText, RunHandler run)
    : use_(std::move(use)),
      shortText_(std::move(shortText)),
      longText_(std::move(longText)),
      run_(std::move(run)) {}

// The child must not be null. The returned reference stays valid when more children are added,
// because the vector moves only the owning pointers and not the commands.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The first word of the use line: "item NAME" gives "item", and a use line without a space is
// taken whole.
std::string Command::name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::commandPath() const {
  return parent_ != nullptr ? parent_->commandPath() + " " + name() : name();
}

Command& Command::root() { return parent_ != nullptr ? parent_->root() : *this; }

// Sorted afresh on each call, leaving children_ in the order of addition. The pointers remain
// owned by the tree.
std::vector<Command*> Command::commands() const {
  std::vector<Command*> result;
  for (const auto& child : children_) result.push_back(child.get());
  std::ranges::stable_sort(result, {}, [](const Command* command) { return command->name(); });
  return result;
}

// Exact and case-sensitive; of two children with the same name, the one added first is found. Null
// when there is none.
Command* Command::findSubcommand(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

// Nearest ancestor first, without the command's own persistent flags; empty for the root.
std::vector<const FlagSet*> Command::inheritedSets() const {
  std::vector<const FlagSet*> sets;
  for (const Command* ancestor = parent_; ancestor != nullptr; ancestor = ancestor->parent_) {
    sets.push_back(&ancestor->persistentFlags_);
  }
  return sets;
}

FlagView Command::ownFlags() const { return FlagView({&localFlags_, &persistentFlags_}); }

FlagView Command::allFlags() const {
  std::vector<const FlagSet*> sets{&localFlags_, &persistentFlags_};
  for (const FlagSet* inherited : inheritedSets()) sets.push_back(inherited);
  return FlagView(std::move(sets));
}

void Command::addHelpFlag() {
  if (helpFlagAdded_ || allFlags().find("help") != nullptr) return;
  // A visible flag that already uses -h keeps it, and help then has no shorthand, which 0 stands
  // for.
  const char shorthand = allFlags().findShorthand('h') == nullptr ? 'h' : 0;
  localFlags_.addBool("help", shorthand, &helpFlag_, false, "help for " + name());
  helpFlagAdded_ = true;
}

namespace {

std::string trimTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Six spaces replace "  -c, " when there is no shorthand, so that the long names line up.
std::string flagLeftPart(const Flag& flag) {
  std::string left =
      flag.shorthand != 0 ? std::string("  -") + flag.shorthand + ", --" + flag.name : "      --" + flag.name;
  if (flag.kind == FlagKind::String) left += " string";
  if (flag.kind == FlagKind::Int) left += " int";
  return left;
}

// One line per flag, sorted by name; help texts start three columns after the longest left part.
std::string flagLines(std::vector<const Flag*> flags) {
  std::ranges::sort(flags, {}, &Flag::name);
  std::size_t width = 0;
  for (const Flag* flag : flags) width = std::max(width, flagLeftPart(*flag).size());
  std::string out;
  for (const Flag* flag : flags) {
    const std::string left = flagLeftPart(*flag);
    // With "  -m, --method string" as the longest part, width is 21; "  -h, --help" has 12
    // characters and gets 21 - 12 + 3 = 12 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + flag->usage;
    if (!flag->defaultIsZero()) {
      out += " (default " +
             (flag->kind == FlagKind::String ? text::quoteWord(flag->defaultText) : flag->defaultText) + ")";
    }
    out += '\n';
  }
  return trimTrailingSpace(out);
}

// The order of the sets matters: a flag whose name was already seen is skipped, so the set nearest
// to the command wins.
std::vector<const Flag*> flagsOf(const std::vector<const FlagSet*>& sets) {
  std::vector<const Flag*> flags;
  for (const FlagSet* set : sets) {
    for (const Flag* flag : set->sorted()) {
      const bool shadowed =
          std::ranges::any_of(flags, [&](const Flag* seen) { return seen->name == flag->name; });
      if (!shadowed) flags.push_back(flag);
    }
  }
  return flags;
}

}  // namespace

std::string Command::usageText() const {
  const std::vector<Command*> subcommands = commands();
  std::string out = "Usage:";
  if (runnable()) {
    out += "\n  " + (parent_ != nullptr ? parent_->commandPath() + " " + use_ : use_) + " [flags]";
  }
  if (!subcommands.empty()) out += "\n  " + commandPath() + " [command]";

  if (!subcommands.empty()) {
    // The name column is at least 11 wide and never narrower than a name, so the subtraction below
    // can't wrap around.
    std::size_t padding = 11;
    for (const Command* child : subcommands) padding = std::max(padding, child->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* child : subcommands) {
      const std::string childName = child->name();
      out += "\n  " + childName + std::string(padding - childName.size(), ' ') + " " + child->shortText();
    }
  }

  const std::vector<const Flag*> own = flagsOf({&localFlags_, &persistentFlags_});
  if (!own.empty()) out += "\n\nFlags:\n" + flagLines(own);

  const std::vector<const Flag*> inherited = flagsOf(inheritedSets());
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + flagLines(inherited);

  if (!subcommands.empty()) {
    out += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::helpText() const {
  // Trimmed so that exactly one blank line separates the description from the usage, however the
  // text ends.
  const std::string head = trimTrailingSpace(longText_.empty() ? shortText_ : longText_);
  return (head.empty() ? std::string() : head + "\n\n") + usageText();
}

}  // namespace vexa::command
