// Arbitrary bytes as the three TLS files: the CA file, the certificate file and the key file, in that order,
// separated by NUL bytes (a part that is missing is empty). Reading them succeeds or fails with a reason,
// never crashes, and what it keeps reads back the same: the pool's PEM and a key pair's chain give as many
// certificates again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "platform/tls/material.h"

namespace {

std::string_view nextPart(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view caFile = nextPart(rest);
  const std::string_view certFile = nextPart(rest);
  const std::string_view keyFile = nextPart(rest);

  const vexa::tls::CertPool pool = vexa::tls::certPoolFromPem(caFile);
  if (pool.certificates.size() != pool.parsed.size()) std::abort();
  if (vexa::tls::certPoolFromPem(pool.pem()).certificates.size() != pool.certificates.size()) std::abort();

  const auto pair = vexa::tls::x509KeyPair(certFile, keyFile);
  if (const auto* certificate = std::get_if<vexa::tls::Certificate>(&pair)) {
    if (certificate->chain.empty() || !certificate->key) std::abort();
    if (vexa::tls::certPoolFromPem(certificate->chainPem).certificates.size() != certificate->chain.size())
      std::abort();
  } else if (std::get<std::string>(pair).empty()) {
    std::abort();  // a failure always says why
  }
  return 0;
}
