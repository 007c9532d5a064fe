#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addBackupCommands(command::Command& root, BackupOptions& options, const HandlerContext& context) {
  command::Command& backupCmd = root.addCommand(
      std::make_unique<command::Command>("backup", "Backup a resource type", "Backup a resource type",
                                         [context](command::Command&, const Words& arguments) {
                                           // Only reached when the resource word is not a subcommand name (or
                                           // follows "--").
                                           if (arguments.empty() || arguments.front() != "cluster") {
                                             context.out << "Error: Missing resource type.\n";
                                             return 1;
                                           }
                                           return 0;
                                         }));

  command::Command& backupClusterCmd = backupCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Backup a VEXA cluster", "Backup a VEXA cluster with the specified name.",
      [context, &options](command::Command&, const Words& arguments) {
        if (arguments.empty()) {
          context.out << "Error: Missing cluster name.\n";
          return 1;
        }
        // An explicitly empty method (-m "") is passed on unchanged.
        if (!options.BackupMethod.empty() && options.BackupMethod != "krel" &&
            options.BackupMethod != "pgdump") {
          context.out << "Error: Invalid backup method.\n";
          return 1;
        }
        return context.operations.backupCluster(arguments, options);
      }));

  command::FlagSet& flags = backupClusterCmd.flags();
  flags.addString("method", 'm', &options.BackupMethod, "krel",
                  "Perform a backup using specified method, valid values are 'krel','pgdump'.");
  flags.addString("schedule", 's', &options.BackupSchedule, "", "Schedule for performing automated backups.");
  flags.addInt("num-backups-to-keep", 'b', &options.NumBackupsToKeep, 2,
               "The number of old backups to keep.");
}

}  // namespace vexa::cmdline
