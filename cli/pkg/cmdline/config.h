#pragma once

// The configuration hook run before every run handler: settings from flags, environment and .vexaconfig (or
// the file VEXACONFIG names), the TLS material, and the HTTPS client.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli/pkg/cmdline/options.h"
#include "cli/pkg/cmdline/settings.h"
#include "cli/pkg/util/httpclient.h"
#include "platform/log/logger.h"
#include "platform/system/environment.h"
#include "platform/tls/material.h"

namespace vexa::cmdline {

// Everything the hook resolves, written once by it and only read by the handlers afterwards. The effective
// URL, namespace and certificate paths are also written back into the global options.
struct ResolvedSettings {
  VexaConfig vexaConfig;
  std::string APIServerURL;
  std::string Namespace;
  std::string CredentialPassphrase;  // a secret: never logged or shown
  std::string OperatorNamespace;
  tls::CertPool certPool;
  tls::Certificate cert;
  // From VEXACTL_REQUEST_TIMEOUT; every client of the run, the retry loops' included, is made with it.
  std::optional<std::chrono::milliseconds> requestTimeLimit;
  std::unique_ptr<util::HttpClient> httpclient;
};

// Returns the status that ends the run when a step fails.
std::optional<int> initConfig(GlobalOptions& options, log::Logger& logger, system::Environment& environment,
                              ResolvedSettings& settings);

// Reads .vexaconfig, or the file VEXACONFIG names, into the settings record; a status when it cannot be read.
std::optional<int> loadConfigFile(VexaConfig& vexaConfig, system::Environment& environment);

}  // namespace vexa::cmdline
