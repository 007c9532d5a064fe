/*
 * Sends one HTTP request per call and returns either the answer or a reason as text. GetHttpClient
 * picks the client: a working one, or one that only repeats why its credentials could not be made.
 * A request passes through address lookup, connecting, an optional TLS handshake, writing and
 * reading, and the first step that fails ends it. All these steps share one deadline.
 */
#include "cli/pkg/util/httpclient.h"

#include <variant>

#include "cli/pkg/util/name_lookup.h"
#include "cli/pkg/util/tls_stream.h"

namespace vexa::util {
namespace {

using detail::Deadline;

// Keeps credentials and the limit between calls, but no connection: each send makes its own.
class TlsHttpClient final : public HttpClient {
 public:
  TlsHttpClient(detail::CredentialsPtr credentials, std::optional<std::chrono::milliseconds> timeLimit)
      : credentials_(std::move(credentials)), timeLimit_(timeLimit) {}

  using HttpClient::send;
  HttpResult send(std::string_view method, const Url& url, const std::vector<std::string>& headers,
                  std::optional<std::string_view> body) override;

 private:
  detail::CredentialsPtr credentials_;
  std::optional<std::chrono::milliseconds> timeLimit_;
};

HttpResult TlsHttpClient::send(std::string_view method, const Url& url,
                               const std::vector<std::string>& headers,
                               std::optional<std::string_view> body) {
  // Fixed once before the lookup, so the steps draw on one budget: with a limit of 30 s, 10 s
  // spent connecting leave 20 s for the rest.
  const Deadline deadline =
      timeLimit_ ? Deadline(std::chrono::steady_clock::now() + *timeLimit_) : Deadline(std::nullopt);
  const std::string timeoutReason =
      timeLimit_ ? "no answer within " + detail::limitText(*timeLimit_) : std::string();
  if (url.unusable) return {std::nullopt, *url.unusable};

  detail::Lookup found = detail::lookUp(url, deadline);
  if (found.timedOut) return {std::nullopt, timeoutReason};
  if (!found.addresses) return {std::nullopt, found.error};
  detail::Connected connected = detail::connectFirst(found.addresses.get(), deadline,
                                                     timeLimit_.value_or(std::chrono::milliseconds(0)));
  // The reason comes from connectFirst as it stands; timeoutReason is not put in its place here.
  if (connected.fd < 0) return {std::nullopt, connected.error};

  bool timedOut = false;
  std::unique_ptr<detail::Stream> stream;
  if (url.tls) {
    auto tls = std::make_unique<detail::TlsStream>(connected.fd, deadline);
    // The handshake is not part of Stream, so it has to run before the pointer is moved into
    // stream; from there on plain and TLS connections are handled alike. The credentials are only
    // lent and stay with the client for later calls.
    if (auto failed = tls->handshake(credentials_.get(), url, timedOut))
      return {std::nullopt, timedOut ? timeoutReason : *failed};
    stream = std::move(tls);
  } else {
    stream = std::make_unique<detail::PlainStream>(connected.fd, deadline);
  }
  if (auto failed = stream->writeAll(detail::requestBytes(method, url, headers, body), timedOut))
    return {std::nullopt, timedOut ? timeoutReason : *failed};
  return detail::readAnswer(*stream, timeoutReason);
}

// A client that cannot be made answers every request with the reason.
class BrokenHttpClient final : public HttpClient {
 public:
  explicit BrokenHttpClient(std::string reason) : reason_(std::move(reason)) {}
  using HttpClient::send;
  HttpResult send(std::string_view, const Url&, const std::vector<std::string>&,
                  std::optional<std::string_view>) override {
    return {std::nullopt, reason_};
  }

 private:
  std::string reason_;
};

}  // namespace

HttpResult HttpClient::send(std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers, std::optional<std::string_view> body) {
  UrlParse parsed = parseUrl(url);
  // Parsing comes before the virtual call, so a malformed URL is reported as such even by a
  // BrokenHttpClient. A URL that parses but is marked unusable is left to the client's own send.
  if (!parsed.url) return {std::nullopt, "malformed URL"};
  return send(method, *parsed.url, headers, body);
}

std::unique_ptr<HttpClient> GetHttpClient(const tls::CertPool& certPool, const tls::Certificate& cert,
                                          log::Logger& logger,
                                          std::optional<std::chrono::milliseconds> timeLimit) {
  logger.debug("setting up httpclient with TLS");
  auto credentials = detail::makeCredentials(certPool, cert);
  // The variant holds either the reason or the credentials. Both cases return a client, so callers
  // learn of bad credentials from their first send, not from a null pointer.
  if (auto* reason = std::get_if<std::string>(&credentials))
    return std::make_unique<BrokenHttpClient>(*reason);
  return std::make_unique<TlsHttpClient>(std::move(std::get<detail::CredentialsPtr>(credentials)), timeLimit);
}

}  // namespace vexa::util
