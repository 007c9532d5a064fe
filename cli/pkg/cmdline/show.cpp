#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addShowCommands(command::Command& root, ShowOptions& options, const HandlerContext& context) {
  command::Command& ShowCmd = root.addCommand(std::make_unique<command::Command>(
      "show", "Show description of component type", "Show description of component type.",
      [context](command::Command&, const Words& arguments) {
        if (arguments.empty() || (arguments.front() != "cluster" && arguments.front() != "backups")) {
          context.out << "Error: Missing component type.\n";
          return 1;
        }
        return 0;
      }));

  command::Command& ShowClusterCmd = ShowCmd.addCommand(
      std::make_unique<command::Command>("cluster NAME", "Show cluster information", "Show a VEXA cluster",
                                         [context, &options](command::Command&, const Words& arguments) {
                                           if (arguments.empty()) {
                                             context.out << "Error: Missing cluster name.\n";
                                             return 1;
                                           }
                                           return context.operations.showCluster(arguments, options);
                                         }));
  ShowClusterCmd.flags().addString("output", 'o', &options.OutputFormat, "yaml", "The output format.");

  ShowCmd.addCommand(std::make_unique<command::Command>("backups NAME", "Show backup information",
                                                        "Show backups of a VEXA cluster",
                                                        [context](command::Command&, const Words& arguments) {
                                                          if (arguments.empty()) {
                                                            context.out << "Error: Missing cluster name.\n";
                                                            return 1;
                                                          }
                                                          return context.operations.showBackups(arguments);
                                                        }));
}

}  // namespace vexa::cmdline
