#pragma once

// A small command framework: a tree of commands with typed flags, command selection from the argument words,
// generated help and usage, the help command, and the error texts users see.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command/flags.h"

namespace vexa::command {

class Command;

// What one execution came to: the exit status of a run handler or hook, or the error the entry point reports.
struct ExecuteResult {
  int status = 0;
  std::optional<std::string> error;
};

// A run handler gets the command and its argument words and returns the exit status (0: ran to its end).
using RunHandler = std::function<int(Command& command, const std::vector<std::string>& arguments)>;
// The initialisation hook runs before every run handler; a status ends the run without the handler.
using InitHook = std::function<std::optional<int>()>;

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

class Command {
 public:
  Command(std::string use, std::string shortText, std::string longText, RunHandler run = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Attaches a subcommand and returns it.
  Command& addCommand(std::unique_ptr<Command> child);

  FlagSet& flags() { return localFlags_; }
  // Flags valid on this command and on every command below it.
  FlagSet& persistentFlags() { return persistentFlags_; }
  // Only the root's hook is used.
  void setInitHook(InitHook hook) { initHook_ = std::move(hook); }

  const std::string& use() const { return use_; }
  const std::string& shortText() const { return shortText_; }
  const std::string& longText() const { return longText_; }
  std::string name() const;
  std::string commandPath() const;
  bool runnable() const { return static_cast<bool>(run_); }
  Command* parent() const { return parent_; }
  Command& root();
  // Subcommands in order of name.
  std::vector<Command*> commands() const;
  Command* findSubcommand(std::string_view name) const;

  // The own flags (local and persistent) and those inherited from the ancestors' persistent flags.
  FlagView ownFlags() const;
  FlagView allFlags() const;

  // Adds the "help" flag unless the command has it already.
  void addHelpFlag();

  std::string usageText() const;
  std::string helpText() const;

 private:
  friend ExecuteResult execute(Command& root, const std::vector<std::string>& words, Streams streams);
  std::vector<const FlagSet*> inheritedSets() const;

  std::string use_;
  std::string shortText_;
  std::string longText_;
  RunHandler run_;
  InitHook initHook_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet localFlags_;
  FlagSet persistentFlags_;
  bool helpFlag_ = false;
  bool helpFlagAdded_ = false;
};

// Adds the help command to the root unless it has one; its output goes to the streams.
Command& ensureHelpCommand(Command& root, Streams streams);

// Adds the help command to the root, selects a command, parses its flags and shows help or runs the hook and
// the run handler. Framework errors are already written to the error stream when this returns.
ExecuteResult execute(Command& root, const std::vector<std::string>& words, Streams streams);

}  // namespace vexa::command
