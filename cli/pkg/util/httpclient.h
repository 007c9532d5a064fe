#pragma once

// The HTTPS client of the apiserver calls: trusts exactly the given CA pool, presents the one client
// certificate, HTTP/1.1 only, no proxy, no redirects, and no time limit unless one is asked for.

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/pkg/util/url.h"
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
  // Sends one request to a URL that parsed. A body, when given, is sent with its length.
  virtual HttpResult send(std::string_view method, const Url& url, const std::vector<std::string>& headers,
                          std::optional<std::string_view> body) = 0;
  // The same for a URL as text: one that does not parse is "malformed URL".
  HttpResult send(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                  std::optional<std::string_view> body);
};

// A new, independent client over the shared TLS material. With a time limit, each call as a whole (name
// lookup, connect, handshake, request, the complete answer) ends when the limit is reached.
std::unique_ptr<HttpClient> GetHttpClient(const tls::CertPool& certPool, const tls::Certificate& cert,
                                          log::Logger& logger,
                                          std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

namespace detail {

// The end of a call with a time limit; none without one.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A connected TCP socket (non-blocking, TCP_NODELAY), or the reason none could be had.
struct Connected {
  int fd = -1;
  std::string error;
};

// Tries each address in turn and keeps the first that accepts; the reason is the last one's. Public so that
// tests can give it an address list of their own.
Connected connectFirst(const addrinfo* addresses, Deadline deadline, std::chrono::milliseconds timeLimit);

// "30s" for whole seconds, otherwise "1500ms".
std::string limitText(std::chrono::milliseconds timeLimit);

// The bytes of a connection, plain or through TLS: what reading an answer needs, and a seam for feeding it
// bytes from memory.
enum class ReadEnd { Data, Closed, Cut, TimedOut, Failed };

struct ReadOutcome {
  ReadEnd end = ReadEnd::Data;
  std::size_t size = 0;
  std::string reason;  // for Failed
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Empty on success, otherwise the reason; timedOut says whether the deadline ended it.
  virtual std::optional<std::string> writeAll(std::string_view bytes, bool& timedOut) = 0;
  virtual ReadOutcome read(char* buffer, std::size_t size) = 0;
};

// Reads one answer (after any interim ones) from the stream; timeoutReason is the error when the stream
// times out before the header is complete.
HttpResult readAnswer(Stream& stream, const std::string& timeoutReason);

}  // namespace detail
}  // namespace vexa::util
