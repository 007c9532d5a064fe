#pragma once

// The HTTPS client of the apiserver calls: trusts exactly the given CA pool, presents the one client
// certificate, HTTP/1.1 only, no proxy, no redirects, and no time limit unless one is asked for.

#include <netdb.h>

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
  // Set when the body broke after a complete header: "unexpected EOF" when it was merely cut short, otherwise
  // the reason the body could not be read.
  std::optional<std::string> bodyError;
};

// What one exchange came to: a response exactly when a complete status line and header arrived; otherwise the
// transport's reason.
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

// A new, independent client over the shared TLS material. With a time limit, each call as a whole (connect,
// handshake, request, the complete answer) ends when the limit is reached.
std::unique_ptr<HttpClient> GetHttpClient(const tls::CertPool& certPool, const tls::Certificate& cert,
                                          log::Logger& logger,
                                          std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

namespace detail {

// The end of a call with a time limit; none without one.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A connected TCP socket (non-blocking), or the reason none could be had.
struct Connected {
  int fd = -1;
  std::string error;
};

// Tries each address in turn and keeps the first that accepts; the reason is the last one's. Public so that
// tests can give it an address list of their own.
Connected connectFirst(const addrinfo* addresses, Deadline deadline, std::chrono::milliseconds timeLimit);

// "30s" for whole seconds, otherwise "1500ms".
std::string limitText(std::chrono::milliseconds timeLimit);

}  // namespace detail
}  // namespace vexa::util
