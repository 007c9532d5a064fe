#pragma once

// TLS material as the client needs it: a pool of trusted CA certificates and one client certificate chain with
// its private key. Everything is held as PEM text, parsed and checked once here, so that the HTTPS client can
// hand it to the TLS library as it is.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::tls {

struct CertPool {
  std::vector<std::string> certificates;  // one PEM block each

  bool empty() const { return certificates.empty(); }
  std::string pem() const;
};

// Every PEM certificate in the text that parses; other blocks and the text around them are skipped.
CertPool certPoolFromPem(std::string_view pem);

// The client certificate (own certificate first, then its chain) and the matching private key.
struct Certificate {
  std::string chainPem;
  std::string keyPem;  // a secret: never logged or shown
};

// Parses the certificate file's certificates and the key file's private key (PKCS #1, PKCS #8 or SEC 1 PEM) and
// checks that the key belongs to the first certificate. On failure, the loader's reason.
std::variant<Certificate, std::string> x509KeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace vexa::tls
