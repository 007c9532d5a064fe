#include "platform/tls/material.h"

#include <gnutls/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexa::tls {
namespace {

struct CrtDeinit {
  void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
struct PrivkeyDeinit {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using CrtPtr = std::unique_ptr<gnutls_x509_crt_int, CrtDeinit>;
using PrivkeyPtr = std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeinit>;

// Bytes the library allocated for us; they may hold key material, so they are wiped before they are freed.
class LibraryBytes {
 public:
  LibraryBytes() = default;
  LibraryBytes(const LibraryBytes&) = delete;
  LibraryBytes& operator=(const LibraryBytes&) = delete;
  LibraryBytes(LibraryBytes&& other) noexcept : datum_(std::exchange(other.datum_, {})) {}
  LibraryBytes& operator=(LibraryBytes&& other) noexcept {
    std::swap(datum_, other.datum_);
    return *this;
  }
  ~LibraryBytes() {
    if (datum_.data != nullptr) {
      gnutls_memset(datum_.data, 0, datum_.size);
      gnutls_free(datum_.data);
    }
  }

  gnutls_datum_t* out() { return &datum_; }
  std::span<const std::uint8_t> bytes() const { return {datum_.data, datum_.size}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(datum_.data), datum_.size}; }

 private:
  gnutls_datum_t datum_{};
};

gnutls_datum_t datumOf(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

struct PemBlock {
  std::string type;
  bool encryptedHeader = false;  // "Proc-Type: 4,ENCRYPTED" of the traditional encrypted keys
  LibraryBytes der;
};

struct PemScan {
  std::vector<PemBlock> blocks;
  bool malformed = false;  // a BEGIN line whose block could not be decoded
};

// Splits text into lines without their line breaks (a carriage return before the feed included).
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// All PEM blocks in the text, in order. Text between blocks is skipped; a block whose base64 or framing is
// broken is skipped too, and noted.
PemScan scanPem(std::string_view text) {
  PemScan scan;
  Lines lines(text);
  while (const auto line = lines.next()) {
    if (!line->starts_with(kBegin) || !line->ends_with(kDashes) ||
        line->size() < kBegin.size() + kDashes.size()) {
      continue;
    }
    PemBlock block;
    block.type = std::string(line->substr(kBegin.size(), line->size() - kBegin.size() - kDashes.size()));
    std::string base64;
    bool inHeaders = true;
    std::optional<std::string_view> endLine;
    while (const auto body = lines.next()) {
      if (body->starts_with(kEnd)) {
        endLine = body;
        break;
      }
      // Headers ("Name: value") come first and end with an empty line.
      if (inHeaders && body->find(':') != std::string_view::npos) {
        if (body->starts_with("Proc-Type:") && body->find("ENCRYPTED") != std::string_view::npos)
          block.encryptedHeader = true;
        continue;
      }
      inHeaders = false;
      for (const char c : *body) {
        if (c != ' ' && c != '\t') base64 += c;
      }
    }
    if (!endLine) {
      scan.malformed = true;  // no END line: nothing more can follow
      break;
    }
    const gnutls_datum_t encoded{reinterpret_cast<unsigned char*>(base64.data()),
                                 static_cast<unsigned int>(base64.size())};
    if (*endLine != std::string(kEnd) + block.type + std::string(kDashes) || base64.empty() ||
        gnutls_base64_decode2(&encoded, block.der.out()) != GNUTLS_E_SUCCESS) {
      scan.malformed = true;
      continue;
    }
    scan.blocks.push_back(std::move(block));
  }
  return scan;
}

// The length of the DER element at the start of the bytes, header included; nothing when it does not fit.
std::optional<std::size_t> derElementSize(std::span<const std::uint8_t> der) {
  if (der.size() < 2) return std::nullopt;
  std::size_t length = der[1];
  std::size_t header = 2;
  if ((length & 0x80) != 0) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < header + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[header + i];
    header += count;
  }
  if (length > der.size() - header) return std::nullopt;
  return header + length;
}

bool isCertificateType(std::string_view type) {
  return type == "CERTIFICATE" || type == "X509 CERTIFICATE" || type == "TRUSTED CERTIFICATE";
}

bool isPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// Parses the whole block as one certificate; trailing bytes make it malformed. Trusted certificates carry
// their trust settings after the certificate, which are dropped.
CrtPtr parseCertificate(const PemBlock& block) {
  const std::span<const std::uint8_t> der = block.der.bytes();
  const std::optional<std::size_t> size = derElementSize(der);
  if (!size || (block.type != "TRUSTED CERTIFICATE" && *size != der.size())) return nullptr;
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != GNUTLS_E_SUCCESS) return nullptr;
  CrtPtr certificate(raw);
  const gnutls_datum_t datum = datumOf(der.first(*size));
  if (gnutls_x509_crt_import(certificate.get(), &datum, GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS)
    return nullptr;
  return certificate;
}

std::optional<std::string> certificatePem(gnutls_x509_crt_t certificate) {
  LibraryBytes out;
  if (gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, out.out()) != GNUTLS_E_SUCCESS)
    return std::nullopt;
  return std::string(out.text());
}

// The key DER in any of the unencrypted encodings: PKCS #8, PKCS #1 (RSA) or SEC 1 (EC). The block type is
// not trusted to name the encoding; each is tried in turn and must use all the bytes.
PrivkeyPtr parsePrivateKey(const LibraryBytes& der) {
  const std::optional<std::size_t> size = derElementSize(der.bytes());
  if (!size || *size != der.bytes().size()) return nullptr;
  const gnutls_datum_t datum = datumOf(der.bytes());
  gnutls_x509_privkey_t raw = nullptr;
  if (gnutls_x509_privkey_init(&raw) != GNUTLS_E_SUCCESS) return nullptr;
  PrivkeyPtr key(raw);
  if (gnutls_x509_privkey_import_pkcs8(key.get(), &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) ==
      GNUTLS_E_SUCCESS)
    return key;
  // A failed import leaves the object unusable for another try.
  if (gnutls_x509_privkey_init(&raw) != GNUTLS_E_SUCCESS) return nullptr;
  key.reset(raw);
  if (gnutls_x509_privkey_import(key.get(), &datum, GNUTLS_X509_FMT_DER) == GNUTLS_E_SUCCESS) return key;
  return nullptr;
}

std::string joinTypes(const std::vector<std::string>& types) {
  std::string joined;
  for (const std::string& type : types) {
    if (!joined.empty()) joined += ", ";
    joined += '"' + type + '"';
  }
  return joined;
}

using Failure = std::string;

std::variant<std::vector<CrtPtr>, Failure> readCertificates(std::string_view certPem) {
  PemScan scan = scanPem(certPem);
  std::vector<CrtPtr> certificates;
  std::vector<std::string> skipped;
  for (const PemBlock& block : scan.blocks) {
    if (!isCertificateType(block.type)) {
      skipped.push_back(block.type);
      continue;
    }
    CrtPtr certificate = parseCertificate(block);
    if (!certificate) {
      return Failure("failed to parse certificate " + std::to_string(certificates.size() + 1) +
                     " in certificate input: malformed certificate");
    }
    certificates.push_back(std::move(certificate));
  }
  if (!certificates.empty()) return certificates;
  if (skipped.empty()) {
    return Failure(scan.malformed ? "failed to decode the PEM data in certificate input"
                                  : "failed to find any PEM data in certificate input");
  }
  if (skipped.size() == 1 && isPrivateKeyType(skipped.front())) {
    return Failure(
        "failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
        "may have been switched");
  }
  return Failure(
      "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
      "following types: " +
      joinTypes(skipped));
}

std::variant<PrivkeyPtr, Failure> readPrivateKey(std::string_view keyPem) {
  PemScan scan = scanPem(keyPem);
  std::vector<std::string> skipped;
  for (const PemBlock& block : scan.blocks) {
    if (!isPrivateKeyType(block.type)) {
      skipped.push_back(block.type);
      continue;
    }
    if (block.type == "ENCRYPTED PRIVATE KEY" || block.encryptedHeader) {
      return Failure("failed to parse private key: encrypted private keys are not supported");
    }
    PrivkeyPtr key = parsePrivateKey(block.der);
    if (!key) return Failure("failed to parse private key");
    return key;
  }
  if (skipped.empty()) {
    return Failure(scan.malformed ? "failed to decode the PEM data in key input"
                                  : "failed to find any PEM data in key input");
  }
  if (skipped.size() == 1 && isCertificateType(skipped.front())) {
    return Failure("found a certificate rather than a key in the PEM for the private key");
  }
  return Failure(
      "failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks "
      "of the following types: " +
      joinTypes(skipped));
}

// The SHA-256 identifier of a public key, the same for a certificate and the private key that belongs to it.
using KeyId = std::array<unsigned char, 32>;

std::optional<KeyId> certificateKeyId(gnutls_x509_crt_t certificate) {
  KeyId id{};
  std::size_t size = id.size();
  if (gnutls_x509_crt_get_key_id(certificate, GNUTLS_KEYID_USE_SHA256, id.data(), &size) !=
          GNUTLS_E_SUCCESS ||
      size != id.size())
    return std::nullopt;
  return id;
}

std::optional<KeyId> privateKeyId(gnutls_x509_privkey_t key) {
  KeyId id{};
  std::size_t size = id.size();
  if (gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id.data(), &size) != GNUTLS_E_SUCCESS ||
      size != id.size())
    return std::nullopt;
  return id;
}

}  // namespace

std::string CertPool::pem() const {
  std::string joined;
  for (const std::string& certificate : certificates) joined += certificate;
  return joined;
}

CertPool certPoolFromPem(std::string_view pem) {
  CertPool pool;
  for (const PemBlock& block : scanPem(pem).blocks) {
    if (!isCertificateType(block.type)) continue;
    CrtPtr certificate = parseCertificate(block);
    if (!certificate) continue;
    if (std::optional<std::string> text = certificatePem(certificate.get())) {
      pool.certificates.push_back(std::move(*text));
      pool.parsed.emplace_back(certificate.release(), CrtDeinit{});
    }
  }
  return pool;
}

std::variant<Certificate, std::string> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  auto certificates = readCertificates(certPem);
  if (auto* failure = std::get_if<Failure>(&certificates)) return std::move(*failure);
  auto key = readPrivateKey(keyPem);
  if (auto* failure = std::get_if<Failure>(&key)) return std::move(*failure);
  std::vector<CrtPtr>& chain = std::get<std::vector<CrtPtr>>(certificates);
  PrivkeyPtr& privateKey = std::get<PrivkeyPtr>(key);

  const int publicType = gnutls_x509_crt_get_pk_algorithm(chain.front().get(), nullptr);
  if (publicType < 0) return std::string("failed to read the certificate's public key");
  if (publicType != gnutls_x509_privkey_get_pk_algorithm(privateKey.get())) {
    return std::string("private key type does not match public key type");
  }
  const std::optional<KeyId> publicId = certificateKeyId(chain.front().get());
  const std::optional<KeyId> privateId = privateKeyId(privateKey.get());
  if (!publicId || !privateId || *publicId != *privateId)
    return std::string("private key does not match public key");

  Certificate result;
  for (const CrtPtr& certificate : chain) {
    std::optional<std::string> text = certificatePem(certificate.get());
    if (!text) return std::string("failed to encode the certificate chain");
    result.chainPem += *text;
  }
  for (CrtPtr& certificate : chain) result.chain.emplace_back(certificate.release(), CrtDeinit{});
  result.key = PrivateKey(privateKey.release(), PrivkeyDeinit{});
  return result;
}

}  // namespace vexa::tls
