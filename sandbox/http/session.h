#pragma once

// A session: one connection from its TLS handshake to its end. It reads requests one after another
// (keep-alive), hands each to the handler, sends what the handler decides and writes the access log line.

#include <openssl/ssl.h>

#include <chrono>

#include "sandbox/http/access_log.h"
#include "sandbox/http/handler.h"
#include "sandbox/http/listener.h"

namespace vexa::sandbox {

struct SessionSettings {
  SSL_CTX* tls = nullptr;  // null: plain HTTP
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
  Handler* handler = nullptr;
  const AccessLog* accessLog = nullptr;
  LogSink log{};  // refused handshakes
};

void runSession(Connection& connection, const SessionSettings& settings);

}  // namespace vexa::sandbox
