/*
 * Builds an OpenSSL server context from PEM texts held in memory and reads the client's subject
 * from a connection. makeServerContext sets the server certificate and its chain first, then the
 * key that has to match it, then the store of client CAs. A failure returns a text in place of a
 * context, and where an OpenSSL call failed that text comes from the thread's error queue.
 */
#include "sandbox/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace vexa::sandbox {
namespace {

BioPtr memoryBio(std::string_view text) {
  // The BIO reads the text in place without copying it, so the text must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<X509Ptr> readCertificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  BioPtr bio = memoryBio(pem);
  while (bio) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    certificates.push_back(std::move(certificate));
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" failure
  return certificates;
}

}  // namespace

std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::variant<SslCtxPtr, std::string> makeServerContext(std::string_view certPem, std::string_view keyPem,
                                                       std::string_view clientCaPem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return "cannot make a TLS context: " + opensslReason();

  std::vector<X509Ptr> chain = readCertificates(certPem);
  if (chain.empty()) return std::string("no certificate in the server certificate text");
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1) {
    return "server certificate: " + opensslReason();
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Entry 0 is the server's own certificate, so the chain starts at 1. The add1 call takes its
    // own reference and the X509Ptr still frees its own.
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1) return "server chain: " + opensslReason();
  }
  BioPtr keyBio = memoryBio(keyPem);
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return "server key: " + opensslReason();
  // The check compares the key with the certificate set above, so the certificate has to come
  // first.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return "server key: " + opensslReason();
  }

  // Exactly these CAs vouch for clients: the system's trust store plays no part.
  std::vector<X509Ptr> clientCas = readCertificates(clientCaPem);
  if (clientCas.empty()) return std::string("no certificate in the client CA text");
  StorePtr store(X509_STORE_new());
  if (!store) return "cannot make a certificate store: " + opensslReason();
  for (const X509Ptr& ca : clientCas) {
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) return "client CA: " + opensslReason();
    // This only fills the list of CA names sent to clients to help them choose a certificate; the
    // store does the verifying.
    SSL_CTX_add_client_CA(ctx.get(), ca.get());
  }
  // The context takes ownership of the store, hence release().
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Resumed sessions carry the verified client; the context id keeps them to this server.
  static constexpr unsigned char kSessionContext[] = "vexa-sandbox";
  // The minus one leaves out the terminating NUL, giving 12 bytes.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

std::string clientSubjectOf(SSL* ssl) {
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (!peer) return {};
  OpensslText text(X509_NAME_oneline(X509_get_subject_name(peer.get()), nullptr, 0));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace vexa::sandbox
