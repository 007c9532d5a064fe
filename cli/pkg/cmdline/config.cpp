#include "cli/pkg/cmdline/config.h"

#include <variant>

#include "cli/pkg/cmdline/cert.h"
#include "cli/pkg/cmdline/exit_status.h"
#include "platform/codec/yaml.h"
#include "platform/system/files.h"
#include "platform/text/duration.h"
#include "platform/text/quote.h"

namespace vexa::cmdline {
namespace {

// Flag first, then the environment variable; both count only when not empty. The flag's value is written to
// the record; the variable's to both. Otherwise the record's value is taken.
std::optional<int> resolve(std::string& option, std::string& recordField, const std::string& variable,
                           const char* missing, system::Environment& environment) {
  if (!option.empty()) {
    recordField = option;
    return std::nullopt;
  }
  if (std::string value = environment.variable(variable); !value.empty()) {
    option = value;
    recordField = value;
    return std::nullopt;
  }
  option = recordField;
  if (!option.empty()) return std::nullopt;
  environment.out << missing << '\n';
  return kExitMissingValue;
}

// Unset, empty or zero: no limit, as without the variable. An unreadable value stops the run before anything
// is sent, rather than running without the bound the user asked for.
std::optional<int> resolveRequestTimeLimit(std::optional<std::chrono::milliseconds>& limit,
                                           system::Environment& environment) {
  const std::string value = environment.variable("VEXACTL_REQUEST_TIMEOUT");
  if (value.empty()) return std::nullopt;
  const std::optional<std::chrono::milliseconds> parsed = text::parseDuration(value);
  if (!parsed) {
    environment.out << "Error: VEXACTL_REQUEST_TIMEOUT " << text::quoteWord(value)
                    << " is not a duration with a unit such as 30s, 2m, 1m30s or 1500ms (0 for no limit)\n";
    return kExitRunFailed;
  }
  if (parsed->count() > 0) limit = parsed;
  return std::nullopt;
}

}  // namespace

std::optional<int> loadConfigFile(VexaConfig& vexaConfig, system::Environment& environment) {
  // A relative path here, like the relative paths inside the file, is taken from the working directory.
  std::string path = environment.variable("VEXACONFIG");
  if (path.empty()) path = ".vexaconfig";
  const auto contents = system::readWholeFile(path, environment.workingDirectory());
  if (const auto* error = std::get_if<system::FileError>(&contents)) {
    log::writeFatalLine(environment.err, environment.clock, "error: " + error->text);
    return kExitRunFailed;
  }
  if (auto error = codec::readYaml(std::get<std::string>(contents), vexaConfig)) {
    environment.out << "err: " << *error << '\n';
  }
  return std::nullopt;
}

std::optional<int> initConfig(GlobalOptions& options, log::Logger& logger, system::Environment& environment,
                              ResolvedSettings& settings) {
  if (options.DebugFlag) {
    logger.setLevel(log::Level::Debug);
    logger.debug("debug flag is set to true");
  }
  VexaConfig& record = settings.vexaConfig;
  if (auto status = loadConfigFile(record, environment)) return status;
  if (auto status = resolveRequestTimeLimit(settings.requestTimeLimit, environment)) return status;

  if (auto status = resolve(options.APIServerURL, record.APIServerURL, "APISERVER_URL",
                            "Error: API Server URL not supplied.", environment)) {
    return status;
  }
  settings.APIServerURL = options.APIServerURL;
  if (auto status = resolve(options.Namespace, record.Namespace, "NAMESPACE",
                            "Error: Namespace not supplied.", environment)) {
    return status;
  }
  settings.Namespace = options.Namespace;

  settings.CredentialPassphrase = environment.variable("CREDENTIAL_PASSPHRASE");
  if (settings.CredentialPassphrase.empty()) settings.CredentialPassphrase = record.CredentialPassphrase;

  settings.OperatorNamespace = environment.variable("OPERATOR_NAMESPACE");
  if (!settings.OperatorNamespace.empty()) {
    logger.debug("using OPERATOR_NAMESPACE env var " + settings.OperatorNamespace);
  }

  auto material = GetCertificate(options, logger, environment, record);
  if (const int* status = std::get_if<int>(&material)) return *status;
  settings.certPool = std::move(std::get<TlsMaterial>(material).certPool);
  settings.cert = std::move(std::get<TlsMaterial>(material).cert);
  settings.httpclient =
      util::GetHttpClient(settings.certPool, settings.cert, logger, settings.requestTimeLimit);
  return std::nullopt;
}

}  // namespace vexa::cmdline
