#include "cli/pkg/cmdline/config.h"

namespace vexa::cmdline {

std::optional<int> initConfig(GlobalOptions& options, log::Logger& logger, system::Environment&) {
  if (options.DebugFlag) {
    logger.setLevel(log::Level::Debug);
    logger.debug("debug flag is set to true");
  }
  return std::nullopt;
}

}  // namespace vexa::cmdline
