#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addLsCommand(command::Command& root, const HandlerContext& context) {
  root.addCommand(std::make_unique<command::Command>("ls", "Execute a ls command on a cluster directory",
                                                     "Execute a ls command on a cluster directory",
                                                     [context](command::Command&, const Words& arguments) {
                                                       // Unlike its siblings this message has no final
                                                       // period; scripts may match on it.
                                                       if (arguments.empty()) {
                                                         context.out << "Error: Missing cluster name\n";
                                                         return 1;
                                                       }
                                                       context.out << "TO BE IMPLEMENTED\n";
                                                       return 0;
                                                     }));
}

}  // namespace vexa::cmdline
