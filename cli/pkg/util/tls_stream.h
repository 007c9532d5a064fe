#pragma once

// The TLS side of the client: credentials that trust exactly the given pool and present the one client
// certificate, and the byte stream through a TLS session with its handshake.

#include <gnutls/gnutls.h>

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/pkg/util/socket_stream.h"
#include "cli/pkg/util/url.h"
#include "platform/tls/material.h"

namespace vexa::util::detail {

struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using CredentialsPtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;

// Trust exactly the pool (never the system's store) and present the client chain with its key; otherwise the
// reason.
std::variant<CredentialsPtr, std::string> makeCredentials(const tls::CertPool& certPool,
                                                          const tls::Certificate& cert);

struct SessionDeinit {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeinit>;

class TlsStream final : public SocketStream {
 public:
  using SocketStream::SocketStream;
  ~TlsStream() override;

  // Empty on success, otherwise the reason; timedOut says whether the deadline ended it.
  std::optional<std::string> handshake(gnutls_certificate_credentials_t credentials, const Url& url,
                                       bool& timedOut);
  ReadOutcome read(char* buffer, std::size_t size) override;

 private:
  Sent sendSome(std::string_view bytes) override;

  // What the peer's certificate is checked against. GnuTLS keeps pointers to these for the session's life, so
  // they live here, declared before the session that is ended first.
  std::string verifiedHost_;
  std::array<gnutls_typed_vdata_st, 2> expected_{};
  SessionPtr session_;
};

}  // namespace vexa::util::detail
