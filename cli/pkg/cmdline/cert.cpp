#include "cli/pkg/cmdline/cert.h"

#include <variant>

#include "platform/system/files.h"

namespace vexa::cmdline {
namespace {

constexpr int kCertificateProblem = 2;

// Flag, else environment variable, else settings file; stored back into the option.
const std::string& resolvePath(std::string& option, const char* variable, const std::string& recordField,
                               system::Environment& environment) {
  if (option.empty()) option = environment.variable(variable);
  if (option.empty()) option = recordField;
  return option;
}

}  // namespace

std::optional<int> GetCertificate(GlobalOptions& options, log::Logger& logger,
                                  system::Environment& environment, ResolvedSettings& settings) {
  logger.debug("GetCertificate called");
  const VexaConfig& record = settings.vexaConfig;
  const std::filesystem::path workingDirectory = environment.workingDirectory();

  const std::string& caPath =
      resolvePath(options.APIServerCaCert, "APISERVER_CA_CERT", record.CaCert, environment);
  if (caPath.empty()) {
    environment.out << "Error: APIServer CA Cert not specified\n";
    return kCertificateProblem;
  }
  const auto caFile = system::readWholeFile(caPath, workingDirectory);
  if (const auto* error = std::get_if<system::FileError>(&caFile)) {
    environment.out << "Error: " << error->text << "\ncould not read CA certificate\n";
    return kCertificateProblem;
  }
  // A file without any usable certificate leaves the pool empty: every handshake will then fail.
  tls::CertPool certPool = tls::certPoolFromPem(std::get<std::string>(caFile));

  const std::string& certPath =
      resolvePath(options.APIServerClientCert, "APISERVER_CLIENT_CERT", record.ClientCert, environment);
  if (certPath.empty()) {
    environment.out << "Error: APIServer Client Cert not specified\n";
    return kCertificateProblem;
  }
  const auto certFile = system::readWholeFile(certPath, workingDirectory);
  if (std::holds_alternative<system::FileError>(certFile)) {
    logger.debug(certPath + " not found");
    return kCertificateProblem;
  }

  const std::string& keyPath =
      resolvePath(options.APIServerClientKey, "APISERVER_CLIENT_KEY", record.ClientKey, environment);
  if (keyPath.empty()) {
    environment.out << "Error: APIServer Client Key not specified\n";
    return kCertificateProblem;
  }
  const auto keyFile = system::readWholeFile(keyPath, workingDirectory);
  if (std::holds_alternative<system::FileError>(keyFile)) {
    logger.debug(keyPath + " not found");
    return kCertificateProblem;
  }

  auto pair = tls::x509KeyPair(std::get<std::string>(certFile), std::get<std::string>(keyFile));
  if (const auto* error = std::get_if<std::string>(&pair)) {
    environment.out << "Error loading client certificate/key: " << *error << '\n';
    return kCertificateProblem;
  }
  settings.certPool = std::move(certPool);
  settings.cert = std::move(std::get<tls::Certificate>(pair));
  return std::nullopt;
}

}  // namespace vexa::cmdline
