#pragma once

// The HTTPS client of the apiserver calls: trusts exactly the given CA pool, presents the one client
// certificate, HTTP/1.1 only, no proxy, no redirects, no answer body over 64 MiB, and no time limit unless
// one is asked for.
//
// Its rooms: name_lookup (finding the server), socket_stream (connecting, the plain stream and the deadline),
// tls_stream (credentials, handshake, the TLS stream), http_exchange (request bytes, reading the answer).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/util/http_exchange.h"
#include "cli/pkg/util/socket_stream.h"
#include "cli/pkg/util/url.h"
#include "platform/log/logger.h"
#include "platform/tls/material.h"

namespace vexa::util {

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

}  // namespace vexa::util
