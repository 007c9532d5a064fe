#pragma once

// TLS material as the client needs it: a pool of trusted CA certificates and one client certificate chain
// with its private key, parsed and checked once here and handed to the TLS library as parsed objects; the PEM
// text is kept beside them.

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::tls {

using X509Certificate = std::shared_ptr<gnutls_x509_crt_int>;
using PrivateKey = std::shared_ptr<gnutls_x509_privkey_int>;

struct CertPool {
  std::vector<std::string> certificates;  // one PEM block each
  std::vector<X509Certificate> parsed;    // the same certificates, ready for a trust list

  bool empty() const { return certificates.empty(); }
  std::string pem() const;
};

// Every PEM certificate in the text that parses; other blocks and the text around them are skipped.
CertPool certPoolFromPem(std::string_view pem);

// The client certificate (own certificate first, then its chain) and the matching private key.
struct Certificate {
  std::string chainPem;
  // The same, parsed, for the TLS library: own certificate first. The key is a secret: it is kept only as the
  // library's object and never written out.
  std::vector<X509Certificate> chain;
  PrivateKey key;
};

// Parses the certificate file's certificates and the key file's private key (PKCS #1, PKCS #8 or SEC 1 PEM)
// and checks that the key belongs to the first certificate. On failure, the loader's reason.
std::variant<Certificate, std::string> x509KeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace vexa::tls
