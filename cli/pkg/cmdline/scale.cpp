/*
 * Adds "scale" and its "cluster" subcommand to the command tree. The standby-count flag is bound
 * to a field of options, which the handler reads when it runs, so options must outlive root;
 * context is copied into the handler. A run that passes both checks ends in scaleCluster, whose
 * result is returned.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addScaleCommands(command::Command& root, ScaleOptions& options, const HandlerContext& context) {
  command::Command& scaleCmd = root.addCommand(std::make_unique<command::Command>(
      "scale", "Scale a resource type", "Scale a resource type",
      resourceCheck(context, {"cluster"}, "Error: Missing resource type.")));

  command::Command& scaleClusterCmd = scaleCmd.addCommand(std::make_unique<command::Command>(
      "cluster NAME", "Scale a VEXA cluster", "Scale a VEXA cluster with the specified name.",
      [context, &options](command::Command&, const Words& arguments) {
        // The name is checked first, so a call lacking both name and count reports only the name.
        if (arguments.empty()) return reject(context, "Error: Missing cluster name.");
        // -1 is the flag's default, so an explicit -c -1 cannot be told from no count at all.
        if (options.DesiredStandbyCount == -1) return reject(context, "Error: Standby count not provided.");
        return context.operations.scaleCluster(arguments, options);
      }));

  scaleClusterCmd.flags().addInt("standby-count", 'c', &options.DesiredStandbyCount, -1,
                                 "The standby count to apply to the cluster.");
}

}  // namespace vexa::cmdline
