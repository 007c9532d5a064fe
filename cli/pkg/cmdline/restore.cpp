/*
 * Registers the restore verb and its cluster subcommand, whose handler checks its input and then
 * hands the words and options to the operations. The flags write into the same options record that
 * the handler reads when it runs.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addRestoreCommands(command::Command& root, RestoreOptions& options, const HandlerContext& context) {
  command::Command& restoreCmd = root.addCommand(std::make_unique<command::Command>(
      "restore", "Resource a resource type", "Resource a resource type",
      resourceCheck(context, {"cluster"}, "Error: Missing resource type.")));

  // The context is captured by copy but the options by reference, so the record must outlive the
  // command tree.
  command::Command& restoreClusterCmd = restoreCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Restore a VEXA cluster", "Restore a VEXA cluster with the specified name.",
      [context, &options](command::Command&, const Words& arguments) {
        // The name is checked first: with both name and id missing, only the name is reported.
        if (arguments.empty()) return reject(context, "Error: Missing cluster name.");
        if (options.BackupId.empty()) return reject(context, "Error: Missing backup id.");
        return context.operations.restoreCluster(arguments, options);
      }));

  command::FlagSet& flags = restoreClusterCmd.flags();
  flags.addString("backup-id", 'i', &options.BackupId, "", "Backup id from restore from.");
  flags.addString("timestamp", 't', &options.RestoreTimestamp, "", "Target timestamp to restore from.");
}

}  // namespace vexa::cmdline
