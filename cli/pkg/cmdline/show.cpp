/*
 * Adds "show" with its subcommands "cluster" and "backups" to the command tree. Both refuse an
 * empty argument list through reject and otherwise return what the matching operation returns. The
 * cluster handler and its output flag share options by address, so options must outlive root.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addShowCommands(command::Command& root, ShowOptions& options, const HandlerContext& context) {
  command::Command& ShowCmd = root.addCommand(std::make_unique<command::Command>(
      "show", "Show description of component type", "Show description of component type.",
      resourceCheck(context, {"cluster", "backups"}, "Error: Missing component type.")));

  command::Command& ShowClusterCmd = ShowCmd.addCommand(
      std::make_unique<command::Command>("cluster NAME", "Show cluster information", "Show a VEXA cluster",
                                         [context, &options](command::Command&, const Words& arguments) {
                                           // Only emptiness is checked here; the whole argument
                                           // list, not just the first name, goes on to the
                                           // operation.
                                           if (arguments.empty())
                                             return reject(context, "Error: Missing cluster name.");
                                           return context.operations.showCluster(arguments, options);
                                         }));
  ShowClusterCmd.flags().addString("output", 'o', &options.OutputFormat, "yaml", "The output format.");
  ShowClusterCmd.flags().markChoices("output", {"json", "yaml"});

  // This handler captures no options: the output flag belongs to "cluster" alone.
  ShowCmd.addCommand(std::make_unique<command::Command>(
      "backups NAME", "Show backup information", "Show backups of a VEXA cluster",
      [context](command::Command&, const Words& arguments) {
        if (arguments.empty()) return reject(context, "Error: Missing cluster name.");
        return context.operations.showBackups(arguments);
      }));
}

}  // namespace vexa::cmdline
