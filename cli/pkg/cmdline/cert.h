#pragma once

// The TLS material: the CA pool and the client certificate with its key, from the resolved file paths.

#include <variant>

#include "cli/pkg/cmdline/options.h"
#include "cli/pkg/cmdline/settings.h"
#include "platform/log/logger.h"
#include "platform/system/environment.h"
#include "platform/tls/material.h"

namespace vexa::cmdline {

struct TlsMaterial {
  tls::CertPool certPool;
  tls::Certificate cert;
};

// Resolves the three paths (flag, environment variable, the settings file's record) into the options and
// reads the files. Returns the material, or the status that ends the run on a failure.
std::variant<TlsMaterial, int> GetCertificate(GlobalOptions& options, log::Logger& logger,
                                              system::Environment& environment, const VexaConfig& record);

}  // namespace vexa::cmdline
