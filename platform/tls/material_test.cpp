#include "platform/tls/material.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "sandbox/program/certs.h"

namespace vexa::tls {
namespace {

using sandbox::encodeKey;
using sandbox::Issued;
using sandbox::KeyEncoding;
using sandbox::KeyType;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The same certificate as a "TRUSTED CERTIFICATE" block (certificate plus trust settings).
std::string trustedCertificatePem(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  BioPtr out(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_X509_AUX(out.get(), certificate.get()), 1);
  return bioText(out.get());
}

enum class Encryption { Pkcs8, Traditional };

std::string encryptedKeyPem(const std::string& pem, Encryption encryption) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  BioPtr out(BIO_new(BIO_s_mem()));
  char passphrase[] = "secret";
  const int written = encryption == Encryption::Pkcs8
                          ? PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), passphrase,
                                                          6, nullptr, nullptr)
                          : PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_aes_256_cbc(),
                                                                 reinterpret_cast<unsigned char*>(passphrase),
                                                                 6, nullptr, nullptr);
  EXPECT_EQ(written, 1);
  return bioText(out.get());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The key with its second base64 line dropped: still valid base64 (a full line is 48 bytes), but the DER is
// cut short.
std::string truncatedKeyPem(const std::string& pem) {
  std::string result;
  const std::vector<std::string> keyLines = lines(pem);
  for (std::size_t i = 0; i < keyLines.size(); ++i) {
    if (i != 2) result += keyLines[i] + "\n";
  }
  return result;
}

struct Issuance {
  Issued ca = sandbox::makeCa("test CA");
  Issued otherCa = sandbox::makeCa("other CA", KeyType::Rsa2048);
  Issued ecClient = sandbox::issueClient(ca, "ec client");
  Issued rsaClient = sandbox::issueClient(ca, "rsa client", KeyType::Rsa2048);
  Issued otherClient = sandbox::issueClient(ca, "other client");
};

// Key generation is the slow part, so the suite shares one set of certificates.
class TlsMaterial : public testing::Test {
 protected:
  static void SetUpTestSuite() { issuance_.emplace(); }
  static void TearDownTestSuite() { issuance_.reset(); }

  static inline std::optional<Issuance> issuance_;
  const Issued* ca_ = &issuance_->ca;
  const Issued* otherCa_ = &issuance_->otherCa;
  const Issued* ecClient_ = &issuance_->ecClient;
  const Issued* rsaClient_ = &issuance_->rsaClient;
  const Issued* otherClient_ = &issuance_->otherClient;
};

using TlsPool = TlsMaterial;
using TlsKeyPair = TlsMaterial;

TEST_F(TlsPool, KeepsEveryParseableCertificateAndSkipsTheRest) {
  const std::string brokenBase64 = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  const std::string notACertificate =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const std::string file = "garbage before\n" + ca_->certPem + "text between\n" + ecClient_->keyPem +
                           brokenBase64 + notACertificate + trustedCertificatePem(otherCa_->certPem) +
                           "-----BEGIN CERTIFICATE-----\nunterminated";

  const CertPool pool = certPoolFromPem(file);

  EXPECT_EQ(pool.certificates, (std::vector<std::string>{ca_->certPem, otherCa_->certPem}));
  EXPECT_EQ(pool.pem(), ca_->certPem + otherCa_->certPem);
}

TEST_F(TlsPool, NothingUsableGivesAnEmptyPool) {
  const std::string inputs[] = {
      "",
      "no PEM at all\n",
      ecClient_->keyPem,
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const CertPool pool = certPoolFromPem(input);
    EXPECT_TRUE(pool.empty());
    EXPECT_EQ(pool.pem(), "");
  }
}

TEST_F(TlsKeyPair, AcceptsEachKeyEncodingWithAChain) {
  const std::string ecParameters =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  struct Case {
    const char* name;
    const Issued* client;
    KeyEncoding encoding;
    const char* beginLine;
    std::string prefix = {};  // blocks before the key that are not keys
  };
  const Case cases[] = {
      {"RSA PKCS #1", rsaClient_, KeyEncoding::Traditional, "-----BEGIN RSA PRIVATE KEY-----"},
      {"RSA PKCS #8", rsaClient_, KeyEncoding::Pkcs8, "-----BEGIN PRIVATE KEY-----"},
      {"EC SEC 1", ecClient_, KeyEncoding::Traditional, "-----BEGIN EC PRIVATE KEY-----"},
      {"EC PKCS #8", ecClient_, KeyEncoding::Pkcs8, "-----BEGIN PRIVATE KEY-----"},
      {"EC SEC 1 after its parameters", ecClient_, KeyEncoding::Traditional, "-----BEGIN EC PRIVATE KEY-----",
       ecParameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = encodeKey(c.client->keyPem, c.encoding);
    ASSERT_TRUE(key.starts_with(c.beginLine)) << "test input is not in the intended encoding";

    const auto result = x509KeyPair("chain follows\n" + c.client->certPem + ca_->certPem, c.prefix + key);

    ASSERT_TRUE(std::holds_alternative<Certificate>(result)) << std::get<std::string>(result);
    const Certificate& certificate = std::get<Certificate>(result);
    EXPECT_EQ(certificate.chainPem, c.client->certPem + ca_->certPem);
    EXPECT_NE(certificate.key, nullptr);
    EXPECT_EQ(certificate.chain.size(), 2u);
  }
}

TEST_F(TlsKeyPair, FailuresNameTheReasonWithoutKeyMaterial) {
  const std::string& cert = ecClient_->certPem;
  const std::string& key = ecClient_->keyPem;
  const std::string publicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  struct Case {
    const char* name;
    std::string certInput;
    std::string keyInput;
    std::string message;
  };
  const Case cases[] = {
      {"key of another client", cert, otherClient_->keyPem, "private key does not match public key"},
      {"key of another type", cert, rsaClient_->keyPem, "private key type does not match public key type"},
      {"switched inputs", key, cert,
       "failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"empty certificate input", "", key, "failed to find any PEM data in certificate input"},
      {"empty key input", cert, "", "failed to find any PEM data in key input"},
      {"certificate in both", cert, cert,
       "found a certificate rather than a key in the PEM for the private key"},
      {"other blocks only", publicKey, publicKey + ca_->certPem,
       "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following "
       "types: \"PUBLIC KEY\""},
      {"key input without a key", cert, publicKey + ca_->certPem,
       "failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks "
       "of the "
       "following types: \"PUBLIC KEY\", \"CERTIFICATE\""},
      {"truncated key", cert, truncatedKeyPem(key), "failed to parse private key"},
      {"key block of garbage", cert,
       "-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5\n-----END RSA PRIVATE KEY-----\n",
       "failed to parse private key"},
      {"key block with broken base64", cert, "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
       "failed to decode the PEM data in key input"},
      {"encrypted PKCS #8 key", cert, encryptedKeyPem(key, Encryption::Pkcs8),
       "failed to parse private key: encrypted private keys are not supported"},
      {"encrypted traditional key", cert, encryptedKeyPem(key, Encryption::Traditional),
       "failed to parse private key: encrypted private keys are not supported"},
      {"malformed chain certificate", cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       key, "failed to parse certificate 2 in certificate input: malformed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = x509KeyPair(c.certInput, c.keyInput);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    const std::string& message = std::get<std::string>(result);
    EXPECT_EQ(message, c.message);
    for (const std::string& line : lines(c.keyInput + c.certInput)) {
      if (line.size() > 8 && !line.starts_with("-----")) {
        EXPECT_EQ(message.find(line), std::string::npos) << "PEM content in the message";
      }
    }
  }
}

}  // namespace
}  // namespace vexa::tls
