/*
 * Adds the create command and its cluster subcommand to the command tree and ties the subcommand's
 * flags to a CreateOptions record. Parsing writes into that record through the pointers given to
 * the flag set, and the handler reads it when it runs, so the record must outlive the tree. The
 * handler checks words and options first, then loads the manifest, and asks for the cluster last.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addCreateCommands(command::Command& root, CreateOptions& options, const HandlerContext& context) {
  // The resource check is built once, at registration, and kept in the handler.
  command::Command& CreateCmd = root.addCommand(std::make_unique<command::Command>(
      "create", "Create a resource type", "Create a resource type.",
      [context, check = resourceCheck(context, {"cluster"}, "Error: Missing resource type.")](
          command::Command& command, const Words& arguments) {
        context.logger.debug("create called");
        return check(command, arguments);
      }));

  command::Command& createClusterCmd = CreateCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Create a VEXA cluster",
      "Create a VEXA cluster with the specified name consisting of a primary and (optionally) a number of "
      "standbys.",
      [context, &options](command::Command&, const Words& arguments) {
        if (arguments.size() != 1) return reject(context, "Error: Missing cluster name.");
        if (options.manifestFilePath.empty()) return reject(context, "Error: Missing manifest file.");
        // The three ways of seeding a new cluster's data exclude one another.
        const int restoreSources =
            int{options.RestoreData} + int{options.UsePgRestore} + int{!options.FromBackupFile.empty()};
        // Each source counts as 0 or 1: -r together with -b gives 1 + 0 + 1 = 2 and is refused,
        // while -b alone gives 1.
        if (restoreSources >= 2) return reject(context, "Error: Incompatible options.");
        // A status from the manifest step ends the run before a request is made.
        if (auto status = context.operations.loadManifestFile(options)) return *status;
        return context.operations.createCluster(arguments, options);
      }));

  command::FlagSet& flags = createClusterCmd.flags();
  flags.addString("manifest-file", 'f', &options.manifestFilePath, "",
                  "The name of yaml file containing details of the deployment.");
  flags.addString("image", 'i', &options.KVRImage, "", "The KVR image name to use for cluster creation.");
  flags.addString("image-tag", 't', &options.KVRImageTag, "",
                  "The KVR image tag to use for cluster creation.");
  flags.addInt("standby-count", 'c', &options.InputStandbyCount, 0,
               "The number of standbys to create as part of the cluster.");
  flags.addBool("restore-data", 'r', &options.RestoreData, false,
                "Restore data of the cluster from previous backup.");
  flags.addBool("use-pgrestore", 'g', &options.UsePgRestore, false,
                "Create/migrate cluster using pg_restore.");
  flags.addString("from-backup-file", 'b', &options.FromBackupFile, "",
                  "The backup file to restore cluster from.");
  flags.markFilename("manifest-file");
  flags.markFilename("from-backup-file");
}

}  // namespace vexa::cmdline
