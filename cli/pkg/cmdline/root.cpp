/*
 * Assembles the command tree and holds the helpers its handlers share. The constructor passes each
 * registration function the part of the options it needs, and flags and handlers then work on that
 * one record. Since they keep pointers and references into it, the tree must stay alive and in
 * place while commands run.
 */
#include "cli/pkg/cmdline/root.h"

#include <algorithm>
#include <utility>

namespace vexa::cmdline {

CommandTree::CommandTree(HandlerContext context, ConfigHook configHook)
    : root_(std::make_unique<command::Command>(
          "vexactl", "The vexactl command line interface.",
          "The vexactl command line interface lets you create and manage Vexa Server (VEXA) clusters.")) {
  command::Command& root = *root_;
  // The order matters: it is the order in which the commands and flags come into being.
  addBackupCommands(root, options_.backup, context);
  addCreateCommands(root, options_.create, context);
  addDeleteCommands(root, options_.remove, context);
  addDfCommand(root, context);
  addLsCommand(root, context);
  addRestoreCommands(root, options_.restore, context);
  // An empty hook installs nothing; calling an empty std::function would throw.
  if (configHook) {
    // The logger is bound to the object the context refers to, not to the constructor's parameter,
    // which is gone by the time the hook runs.
    root.setInitHook([this, hook = std::move(configHook), &logger = context.logger] {
      return hook(options_.global, logger);
    });
  }
  addPersistentFlags(root, options_.global);
  addScaleCommands(root, options_.scale, context);
  addShowCommands(root, options_.show, context);
  addVersionCommand(root, context);
}

// The message goes to the context's output stream, and returning the status lets a handler refuse
// its input in one statement.
int reject(const HandlerContext& context, std::string_view message) {
  context.out << message << '\n';
  return kExitRunFailed;
}

// Everything is taken by value and moved or copied into the handler, which outlives this call.
// With {"cluster"}, no words or a first word "foo" prints the message and fails; a first word
// "cluster" returns success silently.
command::RunHandler resourceCheck(HandlerContext context, std::vector<std::string> resources,
                                  std::string message) {
  return [context, resources = std::move(resources), message = std::move(message)](command::Command&,
                                                                                   const Words& arguments) {
    // The empty check must come first, as front() on an empty vector is undefined.
    if (arguments.empty() || std::ranges::find(resources, arguments.front()) == resources.end()) {
      return reject(context, message);
    }
    return kExitOk;
  };
}

void addPersistentFlags(command::Command& root, GlobalOptions& options) {
  command::FlagSet& flags = root.persistentFlags();
  flags.addString("namespace", 'n', &options.Namespace, "", "The namespace to use for vexactl requests.");
  flags.addString("apiserver-url", 0, &options.APIServerURL, "", "The URL for the VEXA Operator apiserver.");
  flags.addString("apiserver-ca-cert", 0, &options.APIServerCaCert, "",
                  "The CA Certificate file path for authenticating to the VEXA Operator apiserver.");
  flags.addString("apiserver-client-key", 0, &options.APIServerClientKey, "",
                  "The Client Key file path for authenticating to the VEXA Operator apiserver.");
  flags.addString("apiserver-client-cert", 0, &options.APIServerClientCert, "",
                  "The Client Certificate file path for authenticating to the VEXA Operator apiserver.");
  flags.addBool("debug", 0, &options.DebugFlag, false, "Enable debugging when true.");
  // These names repeat the ones registered above, so a renamed flag has to change in both places.
  flags.markFilename("apiserver-ca-cert");
  flags.markFilename("apiserver-client-key");
  flags.markFilename("apiserver-client-cert");
}

}  // namespace vexa::cmdline
