#include "sandbox/program/certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/pkg/cmdline/settings.h"
#include "platform/codec/yaml.h"
#include "platform/tls/material.h"
#include "sandbox/http/openssl_handles.h"

namespace vexa::sandbox {
namespace {

X509Ptr parse(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// Whether the certificate chains to the CA for the given use (which also checks the extended key usage).
bool verifies(const std::string& caPem, const std::string& certPem, int purpose) {
  X509Ptr ca = parse(caPem);
  X509Ptr certificate = parse(certPem);
  StorePtr store(X509_STORE_new());
  StoreContextPtr context(X509_STORE_CTX_new());
  EXPECT_EQ(X509_STORE_add_cert(store.get(), ca.get()), 1);
  EXPECT_EQ(X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr), 1);
  EXPECT_EQ(X509_STORE_CTX_set_purpose(context.get(), purpose), 1);
  const bool verified = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  return verified;
}

std::string commonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// Days from now to the time, negative in the past.
double daysFromNow(const ASN1_TIME* time) {
  int days = 0;
  int seconds = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, time), 1);
  return days + seconds / 86400.0;
}

TEST(CertsIssue, CertificatesHaveTheirShapeForEachKeyType) {
  struct Case {
    KeyType keyType;
    int keyId;
    int signatureNid;
  };
  const Case cases[] = {
      {KeyType::EcP256, EVP_PKEY_EC, NID_ecdsa_with_SHA256},
      {KeyType::Rsa2048, EVP_PKEY_RSA, NID_sha256WithRSAEncryption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyId);
    const Issued ca = makeCa("Sandbox CA", c.keyType);
    const Issued server = issueServer(ca, {"localhost"}, {"127.0.0.1", "::1"}, c.keyType);
    const Issued client = issueClient(ca, "vexactl", c.keyType);
    X509Ptr caCertificate = parse(ca.certPem);
    X509Ptr serverCertificate = parse(server.certPem);
    X509Ptr clientCertificate = parse(client.certPem);
    ASSERT_TRUE(caCertificate && serverCertificate && clientCertificate);

    EXPECT_EQ(X509_check_ca(caCertificate.get()), 1);
    EXPECT_EQ(X509_check_ca(serverCertificate.get()), 0);
    EXPECT_EQ(X509_get_key_usage(caCertificate.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_EQ(commonName(caCertificate.get()), "Sandbox CA");
    EXPECT_EQ(commonName(clientCertificate.get()), "vexactl");
    EXPECT_NEAR(daysFromNow(X509_get0_notBefore(caCertificate.get())), -1.0 / 24, 0.01);
    EXPECT_GT(daysFromNow(X509_get0_notAfter(caCertificate.get())), 4.9 * 365);
    for (X509* certificate : {caCertificate.get(), serverCertificate.get(), clientCertificate.get()}) {
      EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certificate)), c.keyId);
      EXPECT_EQ(X509_get_signature_nid(certificate), c.signatureNid);
    }
    EXPECT_TRUE(ca.keyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(serverCertificate.get()),
                               X509_get0_serialNumber(clientCertificate.get())),
              0);
  }
}

TEST(CertsIssue, ServerCertificateVerifiesForItsNamesOnly) {
  const Issued ca = makeCa("Sandbox CA");
  const Issued server = issueServer(ca, {"localhost"}, {"127.0.0.1", "::1"});
  X509Ptr certificate = parse(server.certPem);
  ASSERT_TRUE(certificate);

  EXPECT_TRUE(verifies(ca.certPem, server.certPem, X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies(ca.certPem, server.certPem, X509_PURPOSE_SSL_CLIENT));
  EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(certificate.get(), "example.com", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.2", 0), 0);
}

TEST(CertsIssue, ClientCertificateIsForClientsOnly) {
  const Issued ca = makeCa("Sandbox CA");
  const Issued client = issueClient(ca, "vexactl");
  EXPECT_TRUE(verifies(ca.certPem, client.certPem, X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies(ca.certPem, client.certPem, X509_PURPOSE_SSL_SERVER));
}

TEST(CertsIssue, CertificateFromAnotherCaDoesNotVerify) {
  const Issued ca = makeCa("Sandbox CA");
  const Issued otherCa = makeCa("Sandbox CA");  // the same name, a different key
  EXPECT_FALSE(
      verifies(ca.certPem, issueServer(otherCa, {"localhost"}, {}).certPem, X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies(ca.certPem, issueClient(otherCa, "vexactl").certPem, X509_PURPOSE_SSL_CLIENT));
}

TEST(CertsIssue, UnusableInputGivesAnEmptyResult) {
  const Issued ca = makeCa("Sandbox CA");
  EXPECT_EQ(issueServer(ca, {"localhost"}, {"not-an-address"}).certPem, "");
  EXPECT_EQ(issueServer(ca, {}, {"::1::2"}).certPem, "");
  EXPECT_EQ(issueClient(Issued{ca.certPem, "no key"}, "vexactl").certPem, "");
  EXPECT_EQ(encodeKey("no key", KeyEncoding::Pkcs8), "");
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(CertsEncodeKey, WritesEachFormAndKeepsTheKey) {
  const Issued rsa = makeCa("Sandbox CA", KeyType::Rsa2048);
  const Issued ec = makeCa("Sandbox CA", KeyType::EcP256);
  struct Case {
    const Issued* issued;
    KeyEncoding encoding;
    const char* beginLine;
  };
  const Case cases[] = {
      {&rsa, KeyEncoding::Traditional, "-----BEGIN RSA PRIVATE KEY-----\n"},
      {&rsa, KeyEncoding::Pkcs8, "-----BEGIN PRIVATE KEY-----\n"},
      {&ec, KeyEncoding::Traditional, "-----BEGIN EC PRIVATE KEY-----\n"},
      {&ec, KeyEncoding::Pkcs8, "-----BEGIN PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beginLine);
    const std::string encoded = encodeKey(c.issued->keyPem, c.encoding);
    EXPECT_TRUE(encoded.starts_with(c.beginLine)) << encoded.substr(0, 40);
    EXPECT_EQ(encodeKey(encoded, KeyEncoding::Pkcs8), c.issued->keyPem);
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class CertsSandboxFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(testing::TempDir()) /
            ("certs_test_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(CertsSandboxFiles, WritesUsableFilesAndASettingsFileThatReadsBack) {
  struct Case {
    const char* name;
    std::string subdirectory;
    InitSettings settings;
  };
  const Case cases[] = {
      {"defaults", "plain/init", InitSettings{}},
      {"awkward path and passphrase", "with \"quotes\": a colon\\ and # more/init",
       InitSettings{"https://sandbox:9443/base", "team-a", "p\"a:s s\\w'o#rd\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path directory = root_ / c.subdirectory;
    // A key file left from an earlier run with a looser mode must come out private.
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "client-key.pem") << "old";
    std::filesystem::permissions(directory / "client-key.pem", std::filesystem::perms(0644));

    ASSERT_EQ(writeSandboxFiles(directory, c.settings), std::nullopt);

    for (const char* name : {"ca-key.pem", "server-key.pem", "client-key.pem", ".vexaconfig"}) {
      EXPECT_EQ(modeOf(directory / name), 0600u) << name;
    }
    const std::string config = readFile(directory / ".vexaconfig");
    cmdline::VexaConfig read;
    ASSERT_EQ(codec::readYaml(config, read), std::nullopt) << config;
    EXPECT_EQ(read, (cmdline::VexaConfig{.APIServerURL = c.settings.apiServerUrl,
                                         .CaCert = (directory / "ca.pem").string(),
                                         .ClientCert = (directory / "client.pem").string(),
                                         .ClientKey = (directory / "client-key.pem").string(),
                                         .Namespace = c.settings.namespaceName,
                                         .CredentialPassphrase = c.settings.credentialPassphrase}));
    EXPECT_EQ(config.find("credentialpassphrase") != std::string::npos,
              !c.settings.credentialPassphrase.empty());

    const std::string ca = readFile(directory / "ca.pem");
    const auto pair =
        tls::x509KeyPair(readFile(directory / "client.pem"), readFile(directory / "client-key.pem"));
    EXPECT_TRUE(std::holds_alternative<tls::Certificate>(pair));
    EXPECT_TRUE(verifies(ca, readFile(directory / "client.pem"), X509_PURPOSE_SSL_CLIENT));
    EXPECT_TRUE(verifies(ca, readFile(directory / "server.pem"), X509_PURPOSE_SSL_SERVER));
    EXPECT_TRUE(std::holds_alternative<tls::Certificate>(
        tls::x509KeyPair(readFile(directory / "server.pem"), readFile(directory / "server-key.pem"))));
  }
}

TEST_F(CertsSandboxFiles, FailuresNameTheFileAndTheReason) {
  std::ofstream(root_ / "a-file") << "x";
  const std::optional<std::string> notADirectory = writeSandboxFiles(root_ / "a-file" / "init", {});
  ASSERT_TRUE(notADirectory);
  EXPECT_EQ(*notADirectory,
            "cannot create the directory " + (root_ / "a-file" / "init").string() + ": Not a directory");

  std::filesystem::create_directories(root_ / "init" / "ca-key.pem");
  const std::optional<std::string> keyIsADirectory = writeSandboxFiles(root_ / "init", {});
  ASSERT_TRUE(keyIsADirectory);
  EXPECT_EQ(*keyIsADirectory,
            "cannot create " + (root_ / "init" / "ca-key.pem").string() + ": Is a directory");
}

}  // namespace
}  // namespace vexa::sandbox
