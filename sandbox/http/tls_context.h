#pragma once

// The sandbox's TLS set-up on OpenSSL: a server context that asks every client for a certificate from the
// configured CAs, and what the sessions need to report on it.

#include <string>
#include <string_view>
#include <variant>

#include "sandbox/http/openssl_handles.h"

namespace vexa::sandbox {

// A context with the server's certificate chain and key that accepts only clients whose certificate chains
// to one of the client CAs; the reason when the texts do not make one.
std::variant<SslCtxPtr, std::string> makeServerContext(std::string_view certPem, std::string_view keyPem,
                                                       std::string_view clientCaPem);

// The client certificate's subject in one line, empty without one.
std::string clientSubjectOf(SSL* ssl);

// The reason of the latest OpenSSL failure on this thread; the thread's error queue is left empty.
std::string opensslReason();

}  // namespace vexa::sandbox
