#pragma once

// Certificates for the sandbox and for tests: a CA, a server certificate for given host names and addresses,
// and client certificates, all made fresh with OpenSSL.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexa::sandbox {

struct Issued {
  std::string certPem;
  std::string keyPem;
};

enum class KeyType { Rsa2048, EcP256 };
// Expired: for tests of clients that must refuse it.
enum class Validity { Current, Expired };

// Keys are returned as PKCS #8 PEM, certificates are signed with SHA-256. On failure (an address that is not
// an IPv4 or IPv6 literal, or an unreadable CA) the result is empty.
Issued makeCa(const std::string& commonName, KeyType keyType = KeyType::EcP256);
// Valid for the given DNS names and IP addresses (subject alternative names).
Issued issueServer(const Issued& ca, const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses, KeyType keyType = KeyType::EcP256,
                   Validity validity = Validity::Current);
Issued issueClient(const Issued& ca, const std::string& commonName, KeyType keyType = KeyType::EcP256);

// How a key is written: PKCS #8 ("PRIVATE KEY"), or the traditional forms PKCS #1 ("RSA PRIVATE KEY") and
// SEC 1 ("EC PRIVATE KEY").
enum class KeyEncoding { Pkcs8, Traditional };
// Empty when the key cannot be read (encrypted keys included).
std::string encodeKey(const std::string& keyPem, KeyEncoding encoding);

// Files that `vexa-sandbox init DIR` writes: ca.pem, ca-key.pem, server.pem, server-key.pem, client.pem,
// client-key.pem, and a .vexaconfig that points at them (absolute paths) with the given URL, namespace and
// credential passphrase. Keys get mode 0600. Returns the error text on failure.
struct InitSettings {
  std::string apiServerUrl = "https://127.0.0.1:8443";
  std::string namespaceName = "vexa";
  std::string credentialPassphrase;
};
std::optional<std::string> writeSandboxFiles(const std::filesystem::path& directory,
                                             const InitSettings& settings);

}  // namespace vexa::sandbox
