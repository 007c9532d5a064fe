#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addLsCommand(command::Command& root, const HandlerContext& context) {
  root.addCommand(std::make_unique<command::Command>(
      "ls", "Execute a ls command on a cluster directory", "Execute a ls command on a cluster directory",
      [context](command::Command&, const Words& arguments) {
        // Unlike its siblings this message has no final period; scripts may match on it.
        if (arguments.empty()) return reject(context, "Error: Missing cluster name");
        context.out << "TO BE IMPLEMENTED\n";
        return kExitOk;
      }));
}

}  // namespace vexa::cmdline
