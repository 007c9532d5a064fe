#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addScaleCommands(command::Command& root, ScaleOptions& options, const HandlerContext& context) {
  command::Command& scaleCmd = root.addCommand(
      std::make_unique<command::Command>("scale", "Scale a resource type", "Scale a resource type",
                                         [context](command::Command&, const Words& arguments) {
                                           if (arguments.empty() || arguments.front() != "cluster") {
                                             context.out << "Error: Missing resource type.\n";
                                             return 1;
                                           }
                                           return 0;
                                         }));

  command::Command& scaleClusterCmd = scaleCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Scale a VEXA cluster", "Scale a VEXA cluster with the specified name.",
      [context, &options](command::Command&, const Words& arguments) {
        if (arguments.empty()) {
          context.out << "Error: Missing cluster name.\n";
          return 1;
        }
        // -1 is the flag's default, so an explicit -c -1 cannot be told from no count at all.
        if (options.DesiredStandbyCount == -1) {
          context.out << "Error: Standby count not provided.\n";
          return 1;
        }
        return context.operations.scaleCluster(arguments, options);
      }));

  scaleClusterCmd.flags().addInt("standby-count", 'c', &options.DesiredStandbyCount, -1,
                                 "The standby count to apply to the cluster.");
}

}  // namespace vexa::cmdline
