/*
 * Makes a certificate authority in memory, signs server and client certificates with it, and
 * writes them out with a config file that points at them. Certificates and keys pass between the
 * functions as PEM text in Issued, where empty text means failure. makeCa and issueLeaf take the
 * same path: generate a key, start the certificate, add extensions, then finish, which signs and
 * encodes. Signing has to come last because the signature covers everything before it.
 * writeSandboxFiles makes all three pairs before it writes the first file.
 */
#include "sandbox/program/certs.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sandbox/http/openssl_handles.h"

namespace vexa::sandbox {
namespace {

// 1826 days. With leaves lasting 730, a leaf issued in the CA's first 1096 days expires no later
// than the CA does.
constexpr long kCaValidDays = 5 * 365 + 1;
constexpr long kLeafValidDays = 2 * 365;
// A little slack for clocks that lag behind the one that made the certificate.
constexpr long kBackdateSeconds = 60 * 60;

// The OpenSSL error queue is per thread and outlives a call; nothing from here may leak into later calls.
struct ErrorQueueGuard {
  // Drops what earlier calls on this thread left behind; the destructor then covers every return
  // path of the function that holds the guard.
  ErrorQueueGuard() { ERR_clear_error(); }
  ~ErrorQueueGuard() { ERR_clear_error(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

// Refuses to ask for a passphrase: these keys are never encrypted, and nothing may prompt on a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the string's own memory without copying, so text must outlive it. The size check
// keeps the cast from turning negative, which OpenSSL would take as a request to measure the text
// with strlen.
BioPtr readBio(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Reads both PEM forms that keyPem writes, which lets encodeKey convert either way. An encrypted
// key gives null, since noPassphrase refuses.
PkeyPtr readKey(const std::string& pem) {
  BioPtr in = readBio(pem);
  if (!in) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
}

X509Ptr readCertificate(const std::string& pem) {
  BioPtr in = readBio(pem);
  if (!in) return nullptr;
  return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr));
}

// The pointer leads into the BIO's own buffer, so the text is copied out before the caller frees
// the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(length));
}

std::string certificatePem(X509* certificate) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), certificate) != 1) return {};
  return bioText(out.get());
}

// Pkcs8 gives a "PRIVATE KEY" block for both key types; the traditional form names the type, as in
// "RSA PRIVATE KEY" or "EC PRIVATE KEY". The null cipher leaves the key unencrypted.
std::string keyPem(EVP_PKEY* key, KeyEncoding encoding) {
  // This BIO takes its buffer from OpenSSL's secure heap if the process has set one up; the
  // returned string is an ordinary copy.
  BioPtr out(BIO_new(BIO_s_secmem()));
  if (!out) return {};
  const int written =
      encoding == KeyEncoding::Pkcs8
          ? PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (written != 1) return {};
  return bioText(out.get());
}

PkeyPtr generateKey(KeyType type) {
  switch (type) {
    case KeyType::Rsa2048:
      // The size travels through a variadic call that reads a size_t, so the cast is required: a
      // plain int would have the wrong width.
      return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
    case KeyType::EcP256:
      return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  }
  // Reached only by a value outside the enumeration; callers treat null as a failed generation.
  return nullptr;
}

bool setRandomSerial(X509* certificate) {
  BnPtr serial(BN_new());
  // 128 random bits take at most 17 bytes in DER, counting a leading zero byte that keeps the
  // number positive, which is within the 20 that X.509 allows.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  // Zero is not a valid serial number.
  if (BN_is_zero(serial.get()) && BN_one(serial.get()) != 1) return false;
  // Fills the certificate's own serial in place, so there is no separate set call.
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// A certificate with everything but the extensions and the signature: version 3, a random serial, the
// subject's common name, the issuer and the validity.
X509Ptr startCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, long validDays,
                         long backdateSeconds = kBackdateSeconds) {
  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) return nullptr;
  if (!setRandomSerial(certificate.get())) return nullptr;
  // This is the certificate's internal name, not a copy: the entry added below changes the
  // certificate directly, and nothing here has to be freed.
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  // OpenSSL takes 1 to 64 characters as a common name, so an empty or longer one ends in null
  // here.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1) {
    return nullptr;
  }
  // Without an issuer the certificate names itself, so the subject must be complete before this
  // point.
  X509_NAME* issuerName = issuer != nullptr ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(certificate.get(), issuerName) != 1) return nullptr;
  // Both ends are reckoned from one reading of the clock. A current leaf runs from now minus 3600
  // seconds to now plus 730 days; an expired one, with 172800 seconds and -1 day, from 48 hours
  // ago to 24 hours ago.
  std::time_t now = std::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -backdateSeconds, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), static_cast<int>(validDays), 0, &now) ==
          nullptr) {
    return nullptr;
  }
  if (X509_set_pubkey(certificate.get(), subjectKey) != 1) return nullptr;
  return certificate;
}

// Adds an extension written in OpenSSL's configuration syntax; issuer is the certificate itself when
// self-signed.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The subject supplies the public key that "hash" digests, so startCertificate must have set it
  // already. The issuer supplies the identifier that "keyid" copies.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
  // X509_add_ext stores a copy, so the handle still frees the original.
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Built name by name rather than through the configuration syntax, so no name can be mistaken for syntax.
bool addSubjectAltNames(X509* certificate, const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses) {
  // Leaves the extension out altogether, as for client certificates.
  if (dnsNames.empty() && ipAddresses.empty()) return true;
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  for (const std::string& dnsName : dnsNames) {
    Ia5StringPtr text(ASN1_IA5STRING_new());
    if (!text || ASN1_STRING_set(text.get(), dnsName.data(), static_cast<int>(dnsName.size())) != 1)
      return false;
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!name) return false;
    // The set0 call takes ownership of the string, hence the release.
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text.release());
    // The handle lets go only after the push succeeds: released earlier, the name would leak on
    // failure; kept afterwards, it would be freed twice.
    if (sk_GENERAL_NAME_push(names.get(), name.get()) == 0) return false;
    name.release();
  }
  for (const std::string& address : ipAddresses) {
    // Accepts IPv4 and IPv6 literals only.
    OctetStringPtr octets(a2i_IPADDRESS(address.c_str()));
    // One malformed address fails the whole certificate; a host name such as "localhost" does not
    // parse here.
    if (!octets) return false;
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!name) return false;
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets.release());
    if (sk_GENERAL_NAME_push(names.get(), name.get()) == 0) return false;
    name.release();
  }
  // Encodes the list into the certificate, so names still frees its own copy. The extension is not
  // critical, and the default mode refuses to add a second one.
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// key belongs to the certificate and goes into the result, while signingKey only signs. For a CA
// they are the same key.
Issued finish(X509* certificate, EVP_PKEY* key, EVP_PKEY* signingKey) {
  if (X509_sign(certificate, signingKey, EVP_sha256()) <= 0) return {};
  Issued issued{certificatePem(certificate), keyPem(key, KeyEncoding::Pkcs8)};
  if (issued.certPem.empty() || issued.keyPem.empty()) return {};
  return issued;
}

// Values in OpenSSL's extension syntax, where a leading "critical," marks the extension as
// critical. The pointers are not owned; callers pass string literals.
struct Leaf {
  const char* keyUsage;
  const char* extendedKeyUsage;
};

Issued issueLeaf(const Issued& ca, const std::string& commonName, const Leaf& usage,
                 const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                 KeyType keyType, Validity validity = Validity::Current) {
  // Declared first so that it is destroyed last, after the handles below have been freed.
  ErrorQueueGuard errors;
  X509Ptr caCertificate = readCertificate(ca.certPem);
  PkeyPtr caKey = readKey(ca.keyPem);
  PkeyPtr key = generateKey(keyType);
  // An empty ca, as a failed makeCa returns, fails to parse and ends here, so callers may pass one
  // on unchecked.
  if (!caCertificate || !caKey || !key) return {};
  // An expired certificate was valid for a day that ended a day ago.
  X509Ptr certificate =
      validity == Validity::Current
          ? startCertificate(commonName, key.get(), caCertificate.get(), kLeafValidDays)
          : startCertificate(commonName, key.get(), caCertificate.get(), -1, 2 * 24 * 60 * 60);
  if (!certificate) return {};
  X509* issuer = caCertificate.get();
  // "keyid:always" fails unless the CA certificate carries a subject key identifier, which is why
  // makeCa adds one.
  if (!addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(certificate.get(), issuer, NID_key_usage, usage.keyUsage) ||
      !addExtension(certificate.get(), issuer, NID_ext_key_usage, usage.extendedKeyUsage) ||
      !addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash") ||
      !addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always") ||
      !addSubjectAltNames(certificate.get(), dnsNames, ipAddresses)) {
    return {};
  }
  return finish(certificate.get(), key.get(), caKey.get());
}

// A YAML double-quoted scalar that reads back as exactly these bytes. Bytes from 0x80 up are left as they
// are: an escape would stand for a code point, not a byte.
std::string yamlQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char character : text) {
    // char may be signed: the byte 0xC3 would then compare as -61, fall below 0x20 and be escaped
    // by mistake.
    const auto byte = static_cast<unsigned char>(character);
    switch (character) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          // Room for a backslash, the x, two hex digits and the terminating null, as in \x01 for
          // byte 1.
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          quoted += escape;
        } else {
          quoted += character;
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::string systemReason(int error) { return std::error_code(error, std::system_category()).message(); }

// Opened with its final mode, so that a key is never readable by others, not even for a moment. A file that
// already exists keeps its inode, so its mode is set before anything is written into it.
std::optional<std::string> writeFile(const std::filesystem::path& path, std::string_view contents,
                                     mode_t mode) {
  // A link in the last place makes the open fail, so contents never go to a link's target. The
  // umask can narrow the mode given here; the fchmod below sets it exactly.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (descriptor < 0) return "cannot create " + path.string() + ": " + systemReason(errno);
  const auto failure = [&](const char* what) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(descriptor);
    return std::optional<std::string>("cannot " + std::string(what) + " " + path.string() + ": " +
                                      systemReason(error));
  };
  if (::fchmod(descriptor, mode) != 0) return failure("set the mode of");
  std::size_t done = 0;
  // write may take fewer bytes than it was given, so each pass goes on from what is done. With
  // 1000 bytes and a first write of 600, the second offers the last 400.
  while (done < contents.size()) {
    const ssize_t written = ::write(descriptor, contents.data() + done, contents.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure("write");
    }
    done += static_cast<std::size_t>(written);
  }
  // Some file systems report a failed write only at close. The failure helper is not used here, as
  // it would close the descriptor a second time.
  if (::close(descriptor) != 0) return "cannot write " + path.string() + ": " + systemReason(errno);
  return std::nullopt;
}

}  // namespace

// Self-signed: there is no issuer to start from, the certificate serves as its own issuer for the
// extensions, and its own key signs it.
Issued makeCa(const std::string& commonName, KeyType keyType) {
  ErrorQueueGuard errors;
  PkeyPtr key = generateKey(keyType);
  if (!key) return {};
  X509Ptr certificate = startCertificate(commonName, key.get(), nullptr, kCaValidDays);
  if (!certificate) return {};
  X509* self = certificate.get();
  // Verifiers accept certificates signed by this one only if it is marked as a CA and its key
  // usage allows certificate signing.
  if (!addExtension(self, self, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(self, self, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(self, self, NID_subject_key_identifier, "hash")) {
    return {};
  }
  return finish(self, key.get(), key.get());
}

Issued issueServer(const Issued& ca, const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses, KeyType keyType, Validity validity) {
  // For {"localhost"} the common name is localhost; with only addresses it is the first address.
  // With neither, the fixed name is used and the certificate has no alternative names.
  const std::string commonName =
      !dnsNames.empty() ? dnsNames.front() : (!ipAddresses.empty() ? ipAddresses.front() : "vexa-sandbox");
  return issueLeaf(ca, commonName, Leaf{"critical,digitalSignature,keyEncipherment", "serverAuth"}, dnsNames,
                   ipAddresses, keyType, validity);
}

// Carries no alternative names, so the common name is what identifies the client.
Issued issueClient(const Issued& ca, const std::string& commonName, KeyType keyType) {
  return issueLeaf(ca, commonName, Leaf{"critical,digitalSignature", "clientAuth"}, {}, {}, keyType);
}

std::string encodeKey(const std::string& keyPem, KeyEncoding encoding) {
  ErrorQueueGuard errors;
  PkeyPtr key = readKey(keyPem);
  if (!key) return {};
  // Qualified because the parameter keyPem hides the function of the same name.
  return sandbox::keyPem(key.get(), encoding);
}

std::optional<std::string> writeSandboxFiles(const std::filesystem::path& directory,
                                             const InitSettings& settings) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return "cannot create the directory " + directory.string() + ": " + error.message();
  // The config stores these paths, so they must not depend on the reader's working directory.
  // Normalising works on the text alone: /srv/./a/../b becomes /srv/b without consulting the file
  // system.
  const std::filesystem::path absolute = std::filesystem::absolute(directory, error).lexically_normal();
  if (error) return "cannot resolve the directory " + directory.string() + ": " + error.message();

  const Issued ca = makeCa("vexa-sandbox CA");
  // Checking the certificate is enough, since finish returns both parts or neither.
  if (ca.certPem.empty()) return std::string("cannot make the sandbox CA certificate");
  const Issued server = issueServer(ca, {"localhost"}, {"127.0.0.1", "::1"});
  if (server.certPem.empty()) return std::string("cannot make the sandbox server certificate");
  const Issued client = issueClient(ca, "vexactl");
  if (client.certPem.empty()) return std::string("cannot make the sandbox client certificate");

  const std::filesystem::path caPath = absolute / "ca.pem";
  const std::filesystem::path clientPath = absolute / "client.pem";
  const std::filesystem::path clientKeyPath = absolute / "client-key.pem";
  std::string config = "apiserverurl: " + yamlQuoted(settings.apiServerUrl) + "\n" +
                       "namespace: " + yamlQuoted(settings.namespaceName) + "\n" +
                       "cacert: " + yamlQuoted(caPath.string()) + "\n" +
                       "clientcert: " + yamlQuoted(clientPath.string()) + "\n" +
                       "clientkey: " + yamlQuoted(clientKeyPath.string()) + "\n";
  // The key is left out of the config altogether when there is no passphrase.
  if (!settings.credentialPassphrase.empty()) {
    config += "credentialpassphrase: " + yamlQuoted(settings.credentialPassphrase) + "\n";
  }

  struct File {
    std::filesystem::path path;
    // A reference, so the issued pairs and config must outlive the list; they do, as locals of the
    // enclosing function.
    const std::string& contents;
    mode_t mode;
  };
  // Certificates are readable by everyone and private keys by their owner alone. The config comes
  // last, so the files it names are already in place when it is written.
  const File files[] = {
      {caPath, ca.certPem, 0644},
      {absolute / "ca-key.pem", ca.keyPem, 0600},
      {absolute / "server.pem", server.certPem, 0644},
      {absolute / "server-key.pem", server.keyPem, 0600},
      {clientPath, client.certPem, 0644},
      {clientKeyPath, client.keyPem, 0600},
      // May hold the credential passphrase.
      {absolute / ".vexaconfig", config, 0600},
  };
  // The first failure ends the loop and leaves earlier files where they are. Each run makes a new
  // CA, so certificates kept from a previous run do not verify against the new ca.pem.
  for (const File& file : files) {
    if (std::optional<std::string> failure = writeFile(file.path, file.contents, file.mode)) return failure;
  }
  return std::nullopt;
}

}  // namespace vexa::sandbox
