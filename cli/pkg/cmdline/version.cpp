/*
 * Adds the "version" command to the tree; its handler ignores its arguments, keeps its own copy of
 * context and returns showVersion's result.
 */
#include <memory>

#include "cli/pkg/cmdline/root.h"

namespace vexa::cmdline {

void addVersionCommand(command::Command& root, const HandlerContext& context) {
  root.addCommand(std::make_unique<command::Command>(
      "version", "Print version information for the VEXA Operator",
      "Print version information for the VEXA Operator.",
      [context](command::Command&, const Words&) { return context.operations.showVersion(); }));
}

}  // namespace vexa::cmdline
