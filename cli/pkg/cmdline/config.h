#pragma once

// The configuration hook run before every run handler.

#include <optional>

#include "cli/pkg/cmdline/options.h"
#include "platform/log/logger.h"
#include "platform/system/environment.h"

namespace vexa::cmdline {

// Raises the log level for --debug. Returns a status when the run must end.
std::optional<int> initConfig(GlobalOptions& options, log::Logger& logger, system::Environment& environment);

}  // namespace vexa::cmdline
