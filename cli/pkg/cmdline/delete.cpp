/*
 * Adds the delete verb and its cluster subcommand to the command tree; the parsed flag lands in
 * the caller's options, which the cluster handler hands to the operation along with the name
 * words.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addDeleteCommands(command::Command& root, DeleteOptions& options, const HandlerContext& context) {
  command::Command& deleteCmd = root.addCommand(std::make_unique<command::Command>(
      "delete", "Delete a resource type", "Delete a resource type",
      resourceCheck(context, {"cluster"}, "Error: Missing resource type.")));

  // The handler copies the context but holds options by reference, so options must outlive the
  // command tree.
  command::Command& deleteClusterCmd = deleteCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Delete VEXA cluster with the specified name.", "Delete a VEXA cluster.",
      [context, &options](command::Command&, const Words& arguments) {
        // Only the absence of a name is caught here; the operation insists on exactly one.
        if (arguments.empty()) return reject(context, "Error: Missing cluster name.");
        return context.operations.deleteCluster(arguments, options);
      }));

  deleteClusterCmd.flags().addBool("delete-data", 'd', &options.DeleteData, false,
                                   "Delete the data for the cluster.");
}

}  // namespace vexa::cmdline
