#pragma once

// One run of vexactl: the argument words (without the program name) in, the exit status out.

#include <string>
#include <vector>

#include "cli/pkg/cmdline/operations.h"
#include "cli/pkg/cmdline/root.h"
#include "platform/log/logger.h"
#include "platform/system/environment.h"

namespace vexa::cmdline {

// Running out of memory anywhere ends the run with this line on standard error and status 1.
inline constexpr const char* kOutOfMemory = "vexactl: out of memory";

int run(const std::vector<std::string>& words, system::Environment& environment);

// The same run with the operations and the configuration hook supplied by the caller.
int run(const std::vector<std::string>& words, system::Environment& environment, Operations& operations,
        const ConfigHook& hook);

// The same with the caller's logger, which the operations may share.
int run(const std::vector<std::string>& words, system::Environment& environment, log::Logger& logger,
        Operations& operations, const ConfigHook& hook);

}  // namespace vexa::cmdline
