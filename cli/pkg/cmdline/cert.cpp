#include "cli/pkg/cmdline/cert.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cli/pkg/cmdline/exit_status.h"
#include "platform/system/files.h"

namespace vexa::cmdline {
namespace {

// Flag, else environment variable, else settings file; stored back into the option.
const std::string& resolvePath(std::string& option, const char* variable, const std::string& recordField,
                               system::Environment& environment) {
  if (option.empty()) option = environment.variable(variable);
  if (option.empty()) option = recordField;
  return option;
}

// A file of the client's pair. A missing path is named on standard output; an unreadable file only in a
// debug line. Either way nothing comes back and the run ends.
std::optional<std::string> readClientFile(std::string& option, const char* variable,
                                          const std::string& recordField, const char* missing,
                                          log::Logger& logger, system::Environment& environment) {
  const std::string& path = resolvePath(option, variable, recordField, environment);
  if (path.empty()) {
    environment.out << missing << '\n';
    return std::nullopt;
  }
  auto contents = system::readWholeFile(path, environment.workingDirectory());
  if (std::holds_alternative<system::FileError>(contents)) {
    logger.debug(path + " not found");
    return std::nullopt;
  }
  return std::move(std::get<std::string>(contents));
}

}  // namespace

std::variant<TlsMaterial, int> GetCertificate(GlobalOptions& options, log::Logger& logger,
                                              system::Environment& environment, const VexaConfig& record) {
  logger.debug("GetCertificate called");

  const std::string& caPath =
      resolvePath(options.APIServerCaCert, "APISERVER_CA_CERT", record.CaCert, environment);
  if (caPath.empty()) {
    environment.out << "Error: APIServer CA Cert not specified\n";
    return kExitApiserverFailed;
  }
  const auto caFile = system::readWholeFile(caPath, environment.workingDirectory());
  if (const auto* error = std::get_if<system::FileError>(&caFile)) {
    environment.out << "Error: " << error->text << "\ncould not read CA certificate\n";
    return kExitApiserverFailed;
  }
  // A file without any usable certificate leaves the pool empty: every handshake will then fail.
  tls::CertPool certPool = tls::certPoolFromPem(std::get<std::string>(caFile));

  const std::optional<std::string> certFile =
      readClientFile(options.APIServerClientCert, "APISERVER_CLIENT_CERT", record.ClientCert,
                     "Error: APIServer Client Cert not specified", logger, environment);
  if (!certFile) return kExitApiserverFailed;
  const std::optional<std::string> keyFile =
      readClientFile(options.APIServerClientKey, "APISERVER_CLIENT_KEY", record.ClientKey,
                     "Error: APIServer Client Key not specified", logger, environment);
  if (!keyFile) return kExitApiserverFailed;

  auto pair = tls::x509KeyPair(*certFile, *keyFile);
  if (const auto* error = std::get_if<std::string>(&pair)) {
    environment.out << "Error loading client certificate/key: " << *error << '\n';
    return kExitApiserverFailed;
  }
  return TlsMaterial{.certPool = std::move(certPool), .cert = std::move(std::get<tls::Certificate>(pair))};
}

}  // namespace vexa::cmdline
