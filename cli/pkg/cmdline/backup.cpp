/*
 * Builds the "backup" command and its "cluster NAME" subcommand under the root. Flag parsing
 * writes into the shared BackupOptions and the subcommand's handler reads them when it runs, so
 * the options must outlive the command tree. The handler checks the name, then the method, and
 * only then starts the backup operation.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addBackupCommands(command::Command& root, BackupOptions& options, const HandlerContext& context) {
  command::Command& backupCmd = root.addCommand(std::make_unique<command::Command>(
      "backup", "Backup a resource type", "Backup a resource type",
      resourceCheck(context, {"cluster"}, "Error: Missing resource type.")));

  // The context is copied into the handler, but the options are held by reference so that it sees
  // the values parsed later.
  command::Command& backupClusterCmd = backupCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Backup a VEXA cluster", "Backup a VEXA cluster with the specified name.",
      [context, &options](command::Command&, const Words& arguments) {
        if (arguments.empty()) return reject(context, "Error: Missing cluster name.");
        // An explicitly empty method (-m "") is passed on unchanged.
        const std::string& method = options.BackupMethod;
        if (!method.empty() && method != "krel" && method != "pgdump") {
          return reject(context, "Error: Invalid backup method.");
        }
        return context.operations.backupCluster(arguments, options);
      }));

  command::FlagSet& flags = backupClusterCmd.flags();
  flags.addString("method", 'm', &options.BackupMethod, "krel",
                  "Perform a backup using specified method, valid values are 'krel','pgdump'.");
  flags.addString("schedule", 's', &options.BackupSchedule, "", "Schedule for performing automated backups.");
  flags.addInt("num-backups-to-keep", 'b', &options.NumBackupsToKeep, 2,
               "The number of old backups to keep.");
  // The two method names also stand in the handler's check and in the help text; a new method has
  // to be added in all three places.
  flags.markChoices("method", {"krel", "pgdump"});
}

}  // namespace vexa::cmdline
