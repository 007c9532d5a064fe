#pragma once

// The HTTPS client of the apiserver calls: trusts exactly the given CA pool, presents the one client
// certificate, HTTP/1.1 only, no proxy, no redirects, and no time limit unless one is asked for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/logger.h"
#include "platform/tls/material.h"

namespace vexa::util {

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // e.g. "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the connection failed after the status line arrived: the body is cut short.
  std::optional<std::string> bodyError;
};

// What one exchange came to: a response exactly when a status line arrived; otherwise the transport's reason.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request; the URL has already been checked. A body, when given, is sent with its length.
  virtual HttpResult send(std::string_view method, const std::string& url,
                          const std::vector<std::string>& headers, std::optional<std::string_view> body) = 0;
};

// A new, independent client over the shared TLS material. A time limit bounds each call as a whole
// (connecting, handshake, sending and reading the complete answer); without one a call may wait forever.
std::unique_ptr<HttpClient> GetHttpClient(const tls::CertPool& certPool, const tls::Certificate& cert,
                                          log::Logger& logger,
                                          std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

}  // namespace vexa::util
