#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addDeleteCommands(command::Command& root, DeleteOptions& options, const HandlerContext& context) {
  command::Command& deleteCmd = root.addCommand(
      std::make_unique<command::Command>("delete", "Delete a resource type", "Delete a resource type",
                                         [context](command::Command&, const Words& arguments) {
                                           if (arguments.empty() || arguments.front() != "cluster") {
                                             context.out << "Error: Missing resource type.\n";
                                             return 1;
                                           }
                                           return 0;
                                         }));

  command::Command& deleteClusterCmd = deleteCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Delete VEXA cluster with the specified name.", "Delete a VEXA cluster.",
      [context, &options](command::Command&, const Words& arguments) {
        // Only the absence of a name is caught here; the operation insists on exactly one.
        if (arguments.empty()) {
          context.out << "Error: Missing cluster name.\n";
          return 1;
        }
        return context.operations.deleteCluster(arguments, options);
      }));

  deleteClusterCmd.flags().addBool("delete-data", 'd', &options.DeleteData, false,
                                   "Delete the data for the cluster.");
}

}  // namespace vexa::cmdline
