/*
 * Registers a placeholder df command: without a cluster name it rejects the call, otherwise it
 * prints a fixed line and succeeds, without calling an operation.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addDfCommand(command::Command& root, const HandlerContext& context) {
  root.addCommand(std::make_unique<command::Command>(
      "df", "Execute a df command on a cluster", "Execute a df command on a cluster",
      [context](command::Command&, const Words& arguments) {
        if (arguments.empty()) return reject(context, "Error: Missing cluster name.");
        context.out << "TO BE IMPLEMENTED\n";
        return kExitOk;
      }));
}

}  // namespace vexa::cmdline
