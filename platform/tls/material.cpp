#include "platform/tls/material.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/crypto/libcrypto.h"

namespace vexa::tls {
namespace {

// Only called once a public entry point has loaded the library.
const crypto::LibCrypto& lib() {
  std::string ignored;
  return *crypto::load(ignored);
}

struct BioFree {
  void operator()(BIO* bio) const { lib().BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { lib().X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { lib().EVP_PKEY_free(key); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { lib().PKCS8_PRIV_KEY_INFO_free(info); }
};
struct OpensslFree {
  void operator()(char* text) const { lib().CRYPTO_free(text, OPENSSL_FILE, OPENSSL_LINE); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free>;
using OpensslText = std::unique_ptr<char, OpensslFree>;

// Key bytes are wiped before they are given back to the allocator.
struct SecretBytes {
  unsigned char* data = nullptr;
  long length = 0;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept
      : data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    std::swap(data, other.data);
    std::swap(length, other.length);
    return *this;
  }
  ~SecretBytes() {
    if (data != nullptr)
      lib().CRYPTO_clear_free(data, static_cast<std::size_t>(length), OPENSSL_FILE, OPENSSL_LINE);
  }
};

// The OpenSSL error queue is per thread and outlives a call; whatever a parse leaves there must not show up
// in an unrelated later call.
struct ErrorQueueGuard {
  ErrorQueueGuard() { lib().ERR_clear_error(); }
  ~ErrorQueueGuard() { lib().ERR_clear_error(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

struct PemBlock {
  std::string type;
  std::string headers;
  SecretBytes der;
};

struct PemScan {
  std::vector<PemBlock> blocks;
  bool malformed = false;  // a BEGIN line whose block could not be decoded
};

// All PEM blocks in the text, in order. Text between blocks is skipped; a block whose base64 or framing is
// broken is skipped too, and noted.
PemScan scanPem(std::string_view text) {
  PemScan scan;
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return scan;
  BioPtr bio(lib().BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return scan;
  for (;;) {
    const std::size_t before = lib().BIO_ctrl_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const int read = lib().PEM_read_bio(bio.get(), &name, &header, &data, &length);
    OpensslText ownedName(name);
    OpensslText ownedHeader(header);
    SecretBytes der;
    der.data = data;
    der.length = length;
    if (read == 1) {
      scan.blocks.push_back(PemBlock{name, header != nullptr ? header : "", std::move(der)});
      continue;
    }
    const unsigned long error = lib().ERR_peek_last_error();
    const bool noMoreBlocks =
        ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    lib().ERR_clear_error();
    if (noMoreBlocks) break;
    scan.malformed = true;
    // The reader stops after the broken block; if it consumed nothing there is nothing more to find.
    if (lib().BIO_ctrl_pending(bio.get()) == 0 || lib().BIO_ctrl_pending(bio.get()) >= before) break;
  }
  return scan;
}

std::shared_ptr<X509> shared(X509Ptr certificate) {
  return std::shared_ptr<X509>(certificate.release(), X509Free{});
}

bool isCertificateType(std::string_view type) {
  return type == "CERTIFICATE" || type == "X509 CERTIFICATE" || type == "TRUSTED CERTIFICATE";
}

bool isPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// Parses the whole block as one certificate; trailing bytes make it malformed. Trusted certificates carry
// their trust settings after the certificate, which are read and dropped.
X509Ptr parseCertificate(const PemBlock& block) {
  const unsigned char* cursor = block.der.data;
  X509Ptr certificate(block.type == "TRUSTED CERTIFICATE"
                          ? lib().d2i_X509_AUX(nullptr, &cursor, block.der.length)
                          : lib().d2i_X509(nullptr, &cursor, block.der.length));
  if (!certificate || cursor != block.der.data + block.der.length) return nullptr;
  return certificate;
}

std::optional<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  const long length = lib().BIO_ctrl(bio, BIO_CTRL_INFO, 0, reinterpret_cast<char*>(&data));
  if (length <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(length));
}

std::optional<std::string> certificatePem(X509* certificate) {
  BioPtr out(lib().BIO_new(lib().BIO_s_mem()));
  if (!out || lib().PEM_write_bio_X509(out.get(), certificate) != 1) return std::nullopt;
  return bioText(out.get());
}

// The key DER in any of the unencrypted encodings: PKCS #8, PKCS #1 (RSA) or SEC 1 (EC). The block type is
// not trusted to name the encoding; each is tried in turn and must use all the bytes.
PkeyPtr parsePrivateKey(const SecretBytes& der) {
  {
    const unsigned char* cursor = der.data;
    Pkcs8Ptr info(lib().d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, der.length));
    if (info && cursor == der.data + der.length) {
      PkeyPtr key(lib().EVP_PKCS82PKEY(info.get()));
      if (key) return key;
    }
  }
  for (const int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
    const unsigned char* cursor = der.data;
    PkeyPtr key(lib().d2i_PrivateKey(type, nullptr, &cursor, der.length));
    if (key && cursor == der.data + der.length) return key;
  }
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

std::variant<std::vector<X509Ptr>, Failure> readCertificates(std::string_view certPem) {
  PemScan scan = scanPem(certPem);
  std::vector<X509Ptr> certificates;
  std::vector<std::string> skipped;
  for (const PemBlock& block : scan.blocks) {
    if (!isCertificateType(block.type)) {
      skipped.push_back(block.type);
      continue;
    }
    X509Ptr certificate = parseCertificate(block);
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
        "may "
        "have been switched");
  }
  return Failure(
      "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
      "following "
      "types: " +
      joinTypes(skipped));
}

std::variant<PkeyPtr, Failure> readPrivateKey(std::string_view keyPem) {
  PemScan scan = scanPem(keyPem);
  std::vector<std::string> skipped;
  for (const PemBlock& block : scan.blocks) {
    if (!isPrivateKeyType(block.type)) {
      skipped.push_back(block.type);
      continue;
    }
    if (block.type == "ENCRYPTED PRIVATE KEY" || block.headers.find("ENCRYPTED") != std::string::npos) {
      return Failure("failed to parse private key: encrypted private keys are not supported");
    }
    PkeyPtr key = parsePrivateKey(block.der);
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
      "of the "
      "following types: " +
      joinTypes(skipped));
}

}  // namespace

std::string CertPool::pem() const {
  std::string joined;
  for (const std::string& certificate : certificates) joined += certificate;
  return joined;
}

CertPool certPoolFromPem(std::string_view pem) {
  std::string unavailable;
  if (crypto::load(unavailable) == nullptr) return {};  // no pool: every handshake fails its verification
  ErrorQueueGuard errors;
  CertPool pool;
  for (const PemBlock& block : scanPem(pem).blocks) {
    if (!isCertificateType(block.type)) continue;
    X509Ptr certificate = parseCertificate(block);
    if (!certificate) continue;
    if (std::optional<std::string> text = certificatePem(certificate.get())) {
      pool.certificates.push_back(std::move(*text));
      pool.parsed.push_back(shared(std::move(certificate)));
    }
  }
  return pool;
}

std::variant<Certificate, std::string> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  std::string unavailable;
  if (crypto::load(unavailable) == nullptr) return unavailable;
  ErrorQueueGuard errors;
  auto certificates = readCertificates(certPem);
  if (auto* failure = std::get_if<Failure>(&certificates)) return std::move(*failure);
  auto key = readPrivateKey(keyPem);
  if (auto* failure = std::get_if<Failure>(&key)) return std::move(*failure);
  const std::vector<X509Ptr>& chain = std::get<std::vector<X509Ptr>>(certificates);
  const PkeyPtr& privateKey = std::get<PkeyPtr>(key);

  EVP_PKEY* publicKey = lib().X509_get0_pubkey(chain.front().get());
  if (publicKey == nullptr) return std::string("failed to read the certificate's public key");
  if (lib().EVP_PKEY_get_base_id(publicKey) != lib().EVP_PKEY_get_base_id(privateKey.get())) {
    return std::string("private key type does not match public key type");
  }
  if (lib().EVP_PKEY_eq(publicKey, privateKey.get()) != 1)
    return std::string("private key does not match public key");

  Certificate result;
  for (const X509Ptr& certificate : chain) {
    std::optional<std::string> text = certificatePem(certificate.get());
    if (!text) return std::string("failed to encode the certificate chain");
    result.chainPem += *text;
  }
  auto& parsedChain = std::get<std::vector<X509Ptr>>(certificates);
  for (X509Ptr& certificate : parsedChain) result.chain.push_back(shared(std::move(certificate)));
  result.key = std::shared_ptr<EVP_PKEY>(std::get<PkeyPtr>(key).release(), PkeyFree{});
  return result;
}

}  // namespace vexa::tls
