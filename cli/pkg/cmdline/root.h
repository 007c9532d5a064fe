#pragma once

// The command tree of vexactl: every command record with its texts, flags and run handler.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/cmdline/exit_status.h"
#include "cli/pkg/cmdline/operations.h"
#include "cli/pkg/cmdline/options.h"
#include "platform/command/command.h"
#include "platform/log/logger.h"

namespace vexa::cmdline {

// What the run handlers reach outside the tree.
struct HandlerContext {
  std::ostream& out;
  log::Logger& logger;
  Operations& operations;
};

// The configuration hook: resolves the settings into the global options; a status ends the run.
using ConfigHook = std::function<std::optional<int>(GlobalOptions& options, log::Logger& logger)>;

class CommandTree {
 public:
  // Registers every command and flag in the fixed order. The hook, if any, becomes the framework's
  // initialisation hook, run with the tree's global options and the context's logger.
  CommandTree(HandlerContext context, ConfigHook configHook);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  command::Command& RootCmd() { return *root_; }
  Options& options() { return options_; }

 private:
  Options options_;
  std::unique_ptr<command::Command> root_;
};

// Prints the handler's message as one line and returns the status of a run whose words were rejected.
int reject(const HandlerContext& context, std::string_view message);

// The run handler of a verb. Its words reach it only when they name none of its resource subcommands (or
// follow "--"); a first word that names one does nothing.
command::RunHandler resourceCheck(HandlerContext context, std::vector<std::string> resources,
                                  std::string message);

// Registration of each verb with its resource subcommands and their flags, one per file.
void addBackupCommands(command::Command& root, BackupOptions& options, const HandlerContext& context);
void addCreateCommands(command::Command& root, CreateOptions& options, const HandlerContext& context);
void addDeleteCommands(command::Command& root, DeleteOptions& options, const HandlerContext& context);
void addDfCommand(command::Command& root, const HandlerContext& context);
void addLsCommand(command::Command& root, const HandlerContext& context);
void addRestoreCommands(command::Command& root, RestoreOptions& options, const HandlerContext& context);
void addScaleCommands(command::Command& root, ScaleOptions& options, const HandlerContext& context);
void addShowCommands(command::Command& root, ShowOptions& options, const HandlerContext& context);
void addVersionCommand(command::Command& root, const HandlerContext& context);
// The root's inherited flags, bound to the global options.
void addPersistentFlags(command::Command& root, GlobalOptions& options);

}  // namespace vexa::cmdline
