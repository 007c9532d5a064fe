#pragma once

// The TLS material: the CA pool and the client certificate with its key, from the resolved file paths.

#include <optional>

#include "cli/pkg/cmdline/config.h"

namespace vexa::cmdline {

// Resolves the three paths (flag, environment, settings file) into the options, reads the files and fills
// settings.certPool and settings.cert. Returns the status that ends the run on a failure.
std::optional<int> GetCertificate(GlobalOptions& options, log::Logger& logger, system::Environment& environment,
                                  ResolvedSettings& settings);

}  // namespace vexa::cmdline
