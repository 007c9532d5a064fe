/*
 * Three overloads lead to one run: the first builds the real operations and configuration hook,
 * the second only a logger, and the third builds the command tree, executes the words and turns
 * the outcome into an exit status.
 */
#include "cli/pkg/cmdline/run.h"

#include <new>

#include "cli/pkg/cmdline/cluster.h"
#include "cli/pkg/cmdline/config.h"
#include "cli/pkg/cmdline/exit_status.h"
#include "cli/pkg/cmdline/root.h"
#include "platform/command/command.h"

namespace vexa::cmdline {

int run(const std::vector<std::string>& words, system::Environment& environment) {
  log::Logger logger(environment.err, environment.clock, environment.errIsTerminal,
                     log::colourAllowed(environment.variable));
  ResolvedSettings settings;
  ClusterOperations operations(environment, logger, settings);
  // The lambda refers to this function's locals, which is sound because the tree holding its copy
  // is destroyed before the inner run returns.
  return run(words, environment, logger, operations, [&](GlobalOptions& options, log::Logger& hookLogger) {
    return initConfig(options, hookLogger, environment, settings);
  });
}

int run(const std::vector<std::string>& words, system::Environment& environment, Operations& operations,
        const ConfigHook& hook) {
  log::Logger logger(environment.err, environment.clock, environment.errIsTerminal,
                     log::colourAllowed(environment.variable));
  return run(words, environment, logger, operations, hook);
}

int run(const std::vector<std::string>& words, system::Environment& environment, log::Logger& logger,
        Operations& operations, const ConfigHook& hook) {
  try {
    HandlerContext context{.out = environment.out, .logger = logger, .operations = operations};
    // Built inside the try block, so that running out of memory while registering commands is
    // reported as well.
    CommandTree tree(context, hook);

    const command::ExecuteResult result =
        command::execute(tree.RootCmd(), words, {.out = environment.out, .err = environment.err});
    // An error from the framework takes precedence over the status and is printed on standard
    // output.
    if (result.error) {
      environment.out << *result.error << '\n';
      return kExitRunFailed;
    }
    return result.status;
  } catch (const std::bad_alloc&) {
    // The one exception let through the modules: whatever the run was doing, it cannot go on.
    environment.err << kOutOfMemory << '\n';
    return kExitRunFailed;
  }
}

}  // namespace vexa::cmdline
