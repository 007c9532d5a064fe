#include "cli/pkg/util/httpclient.h"

#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <variant>

#include "platform/text/ascii.h"

namespace vexa::util {
namespace {

namespace http = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;
using detail::Deadline;

// ---- The request URL -------------------------------------------------------------------------------------

struct Target {
  bool tls = true;
  std::string host;  // for connecting and verifying: a name or an address without brackets
  bool hostIsAddress = false;
  std::string port;        // digits
  std::string hostHeader;  // as the URL gives it, port included when it is not the scheme's own
  std::string path;        // path and query, at least "/"
};

std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

struct UriFree {
  void operator()(UriUriA* uri) const { uriFreeUriMembersA(uri); }
};

// The parts of an http or https URL that a request needs; the reason when it has none of them.
std::variant<Target, std::string> parseTarget(const std::string& url) {
  UriUriA uri;
  const char* errorAt = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorAt) != URI_SUCCESS)
    return std::string("malformed URL");
  const std::unique_ptr<UriUriA, UriFree> owned(&uri);
  Target target;
  const std::string scheme = text::lowerAscii(rangeText(uri.scheme));
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme \"" + scheme + "\"";
  target.tls = scheme == "https";
  target.host = std::string(rangeText(uri.hostText));
  target.hostIsAddress = uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr;
  if (uri.hostData.ipFuture.first != nullptr) return std::string("unsupported host address");
  if (target.host.empty()) return std::string("no host in request URL");
  const std::string defaultPort = target.tls ? "443" : "80";
  target.port = std::string(rangeText(uri.portText));
  const std::string hostText = uri.hostData.ip6 != nullptr ? "[" + target.host + "]" : target.host;
  target.hostHeader = hostText;
  if (target.port.empty()) {
    target.port = defaultPort;
  } else {
    unsigned number = 0;
    const auto [end, error] =
        std::from_chars(target.port.data(), target.port.data() + target.port.size(), number);
    if (error != std::errc() || end != target.port.data() + target.port.size() || number > 65535)
      return "invalid port \"" + target.port + "\"";
    if (target.port != defaultPort) target.hostHeader += ":" + target.port;
  }
  // Path and query exactly as written: after the authority, up to a fragment.
  const std::size_t authority = url.find("//");
  std::size_t start = url.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 2);
  std::string path = start == std::string::npos ? std::string() : url.substr(start);
  if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  target.path = std::move(path);
  return target;
}

// ---- Waiting against the deadline ----------------------------------------------------------------------

// How long poll() may wait: forever without a deadline, never less than nothing.
int pollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// False when the deadline passed first.
bool waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the next read or write report it
  }
}

std::string systemReason(std::string_view action, int error) {
  return std::string(action) + ": " + std::strerror(error);
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---- The byte stream: plain or through a TLS session ---------------------------------------------------

enum class ReadEnd { Data, Closed, Cut, TimedOut, Failed };

struct ReadOutcome {
  ReadEnd end = ReadEnd::Data;
  std::size_t size = 0;
  std::string reason;  // for Failed
};

struct SessionDeinit {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeinit>;

// Writes without SIGPIPE: a peer that went away is an error to report, not a reason to die.
ssize_t pushWithoutSignal(gnutls_transport_ptr_t transport, const void* data, std::size_t size) {
  return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(transport)), data, size, MSG_NOSIGNAL);
}

class Stream {
 public:
  Stream(int fd, Deadline deadline) : socket_(fd), deadline_(deadline) {}
  ~Stream() {
    // A polite end when it costs no waiting; the answer is complete or given up on either way.
    if (session_) gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Empty on success, otherwise the reason; timedOut says whether the deadline ended it.
  std::optional<std::string> handshake(gnutls_certificate_credentials_t credentials, const Target& target,
                                       bool& timedOut);
  std::optional<std::string> writeAll(std::string_view bytes, bool& timedOut);
  ReadOutcome read(char* buffer, std::size_t size);

 private:
  Socket socket_;
  Deadline deadline_;
  SessionPtr session_;
};

// Never below TLS 1.2, whatever the system policy allows; the policy may still raise the floor.
constexpr const char* kVersionFloor = "-VERS-TLS1.1:-VERS-TLS1.0:-VERS-SSL3.0";

std::string verificationText(gnutls_session_t session) {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  gnutls_datum_t printed{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &printed, 0) != GNUTLS_E_SUCCESS)
    return "certificate verification failed";
  std::string text(reinterpret_cast<const char*>(printed.data), printed.size);
  gnutls_free(printed.data);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::optional<std::string> Stream::handshake(gnutls_certificate_credentials_t credentials,
                                             const Target& target, bool& timedOut) {
  gnutls_session_t raw = nullptr;
  if (gnutls_init(&raw, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) return "cannot create a TLS session";
  session_.reset(raw);
  gnutls_session_t session = session_.get();
  const char* errorAt = nullptr;
  if (const int set = gnutls_set_default_priority_append(session, kVersionFloor, &errorAt, 0); set < 0)
    return std::string("TLS priorities: ") + gnutls_strerror(set);
  if (const int set = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); set < 0)
    return std::string("TLS credentials: ") + gnutls_strerror(set);
  // Server names go out for the server's choice of certificate; addresses are not names (RFC 6066).
  if (!target.hostIsAddress &&
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, target.host.data(), target.host.size()) < 0)
    return "invalid server name \"" + target.host + "\"";
  // The chain must lead to the pool and the certificate must be valid for the name or address.
  gnutls_session_set_verify_cert(session, target.host.c_str(), 0);
  gnutls_transport_set_int(session, socket_.get());
  gnutls_transport_set_push_function(session, pushWithoutSignal);

  for (;;) {
    const int result = gnutls_handshake(session);
    if (result == GNUTLS_E_SUCCESS) return std::nullopt;
    if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) {
      const short events = gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN;
      if (!waitFor(socket_.get(), events, deadline_)) {
        timedOut = true;
        return std::string();
      }
      continue;
    }
    if (!gnutls_error_is_fatal(result)) continue;  // a warning alert
    if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
      return "TLS handshake: " + verificationText(session);
    std::string reason = std::string("TLS handshake: ") + gnutls_strerror(result);
    if (result == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      if (const char* alert = gnutls_alert_get_name(gnutls_alert_get(session)))
        reason += std::string(" ") + alert;
    }
    return reason;
  }
}

std::optional<std::string> Stream::writeAll(std::string_view bytes, bool& timedOut) {
  while (!bytes.empty()) {
    const ssize_t written = session_ ? gnutls_record_send(session_.get(), bytes.data(), bytes.size())
                                     : ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const bool again = session_ ? written == GNUTLS_E_AGAIN || written == GNUTLS_E_INTERRUPTED
                                : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (!again) {
      return session_ ? std::string("write: ") + gnutls_strerror(static_cast<int>(written))
                      : systemReason("write", errno);
    }
    if (!waitFor(socket_.get(), POLLOUT, deadline_)) {
      timedOut = true;
      return std::string();
    }
  }
  return std::nullopt;
}

ReadOutcome Stream::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got =
        session_ ? gnutls_record_recv(session_.get(), buffer, size) : ::recv(socket_.get(), buffer, size, 0);
    if (got > 0) return {ReadEnd::Data, static_cast<std::size_t>(got), {}};
    if (got == 0) return {ReadEnd::Closed, 0, {}};
    if (session_) {
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
        if (!waitFor(socket_.get(), POLLIN, deadline_)) return {ReadEnd::TimedOut, 0, {}};
        continue;
      }
      // The connection ended without the TLS end marker: what came may be cut short.
      if (got == GNUTLS_E_PREMATURE_TERMINATION) return {ReadEnd::Cut, 0, {}};
      if (got == GNUTLS_E_PULL_ERROR) return {ReadEnd::Cut, 0, {}};
      return {ReadEnd::Failed, 0, std::string("read: ") + gnutls_strerror(static_cast<int>(got))};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!waitFor(socket_.get(), POLLIN, deadline_)) return {ReadEnd::TimedOut, 0, {}};
      continue;
    }
    if (errno == ECONNRESET) return {ReadEnd::Cut, 0, {}};
    return {ReadEnd::Failed, 0, systemReason("read", errno)};
  }
}

// ---- Reading the answer ----------------------------------------------------------------------------------

// Room for a header: large answers from real apiservers have small headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

using ResponseParser = http::response_parser<http::string_body>;

std::unique_ptr<ResponseParser> newParser() {
  auto parser = std::make_unique<ResponseParser>();
  parser->eager(true);
  parser->header_limit(kHeaderLimit);
  // No limit of our own (boost::none would be read as a limit of nothing by this Beast version's length
  // check).
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  return parser;
}

HttpResponse responseOf(ResponseParser& parser) {
  auto& message = parser.get();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  response.statusLine = "HTTP/" + std::to_string(message.version() / 10) + "." +
                        std::to_string(message.version() % 10) + " " + std::to_string(response.status);
  if (!message.reason().empty()) response.statusLine += " " + std::string(message.reason());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body());
  return response;
}

class Exchange {
 public:
  Exchange(Stream& stream, std::string timeoutReason)
      : stream_(stream), timeoutReason_(std::move(timeoutReason)) {}

  HttpResult readAnswer();

 private:
  // Hands the buffered bytes to the parser; false on a parse error (in error_).
  bool feed();
  HttpResult finish(std::optional<std::string> bodyError);

  Stream& stream_;
  std::string timeoutReason_;
  std::unique_ptr<ResponseParser> parser_ = newParser();
  std::string buffered_;
  boost::system::error_code error_;
};

bool Exchange::feed() {
  for (;;) {
    if (parser_->is_done()) {
      // An interim answer (100 Continue and the like) is followed by the real one.
      const int status = static_cast<int>(parser_->get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        parser_ = newParser();
        continue;
      }
      return true;
    }
    if (buffered_.empty()) return true;
    const std::size_t used = parser_->put(boost::asio::buffer(buffered_), error_);
    buffered_.erase(0, used);
    if (error_ == http::error::need_more) {
      error_ = {};
      return true;
    }
    if (error_) return false;
  }
}

HttpResult Exchange::finish(std::optional<std::string> bodyError) {
  HttpResponse response = responseOf(*parser_);
  response.bodyError = std::move(bodyError);
  return {std::move(response), {}};
}

HttpResult Exchange::readAnswer() {
  std::array<char, kReadSize> chunk;
  for (;;) {
    if (!feed()) {
      if (!parser_->is_header_done()) return {std::nullopt, "malformed HTTP answer: " + error_.message()};
      return finish(error_.message());
    }
    if (parser_->is_done()) return finish(std::nullopt);

    const ReadOutcome read = stream_.read(chunk.data(), chunk.size());
    if (read.end == ReadEnd::Data) {
      buffered_.append(chunk.data(), read.size);
      continue;
    }
    if (!parser_->is_header_done()) {
      switch (read.end) {
        case ReadEnd::TimedOut:
          return {std::nullopt, timeoutReason_};
        case ReadEnd::Failed:
          return {std::nullopt, read.reason};
        default:
          return {std::nullopt, "connection closed before a complete answer"};
      }
    }
    // A body without a declared length ends with the connection, but only an orderly end completes it.
    if (read.end == ReadEnd::Closed) {
      parser_->put_eof(error_);
      if (!error_ && parser_->is_done()) return finish(std::nullopt);
    }
    if (read.end == ReadEnd::Failed) return finish(read.reason);
    return finish("unexpected EOF");
  }
}

// ---- The client ------------------------------------------------------------------------------------------

struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using CredentialsPtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string requestBytes(std::string_view method, const Target& target,
                         const std::vector<std::string>& headers, std::optional<std::string_view> body) {
  http::request<http::string_body> request;
  const auto beastText = [](std::string_view text) {
    return boost::beast::string_view(text.data(), text.size());
  };
  request.method_string(beastText(method));
  request.target(target.path);
  request.version(11);
  request.set(http::field::host, target.hostHeader);
  request.set(http::field::accept, "*/*");
  for (const std::string& header : headers) {
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string_view value = std::string_view(header).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.set(beastText(std::string_view(header).substr(0, colon)), beastText(value));
  }
  if (body) {
    request.body() = std::string(*body);
    request.content_length(body->size());
  }
  std::ostringstream bytes;
  bytes << request;
  return bytes.str();
}

class TlsHttpClient final : public HttpClient {
 public:
  TlsHttpClient(CredentialsPtr credentials, std::optional<std::chrono::milliseconds> timeLimit)
      : credentials_(std::move(credentials)), timeLimit_(timeLimit) {}

  HttpResult send(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                  std::optional<std::string_view> body) override;

 private:
  CredentialsPtr credentials_;
  std::optional<std::chrono::milliseconds> timeLimit_;
};

HttpResult TlsHttpClient::send(std::string_view method, const std::string& url,
                               const std::vector<std::string>& headers,
                               std::optional<std::string_view> body) {
  const Deadline deadline = timeLimit_ ? Deadline(SteadyClock::now() + *timeLimit_) : Deadline(std::nullopt);
  const std::string timeoutReason =
      timeLimit_ ? "no answer within " + detail::limitText(*timeLimit_) : std::string();
  auto parsed = parseTarget(url);
  if (auto* reason = std::get_if<std::string>(&parsed)) return {std::nullopt, *reason};
  const Target& target = std::get<Target>(parsed);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int failed = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found); failed != 0) {
    const std::string reason = failed == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failed);
    return {std::nullopt, "lookup " + target.host + ": " + reason};
  }
  const std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);
  detail::Connected connected =
      detail::connectFirst(addresses.get(), deadline, timeLimit_.value_or(std::chrono::milliseconds(0)));
  if (connected.fd < 0) return {std::nullopt, connected.error};

  Stream stream(connected.fd, deadline);
  bool timedOut = false;
  if (target.tls) {
    if (auto failed = stream.handshake(credentials_.get(), target, timedOut))
      return {std::nullopt, timedOut ? timeoutReason : *failed};
  }
  if (auto failed = stream.writeAll(requestBytes(method, target, headers, body), timedOut))
    return {std::nullopt, timedOut ? timeoutReason : *failed};
  return Exchange(stream, timeoutReason).readAnswer();
}

// A client that cannot be made answers every request with the reason.
class BrokenHttpClient final : public HttpClient {
 public:
  explicit BrokenHttpClient(std::string reason) : reason_(std::move(reason)) {}
  HttpResult send(std::string_view, const std::string&, const std::vector<std::string>&,
                  std::optional<std::string_view>) override {
    return {std::nullopt, reason_};
  }

 private:
  std::string reason_;
};

// Trust exactly the pool (never the system's store) and present the client chain with its key.
std::variant<CredentialsPtr, std::string> makeCredentials(const tls::CertPool& certPool,
                                                          const tls::Certificate& cert) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != GNUTLS_E_SUCCESS)
    return std::string("cannot create TLS credentials");
  CredentialsPtr credentials(raw);
  // The material was checked when it was loaded (the key belongs to the certificate); the library's own check
  // signs and verifies a test message, which costs more than the rest of the set-up.
  gnutls_certificate_set_flags(credentials.get(), GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  std::vector<gnutls_x509_crt_t> pool;
  for (const auto& certificate : certPool.parsed) pool.push_back(certificate.get());
  if (!pool.empty() &&
      gnutls_certificate_set_x509_trust(credentials.get(), pool.data(), static_cast<int>(pool.size())) < 0)
    return std::string("cannot use the CA certificates");
  if (cert.key && !cert.chain.empty()) {
    std::vector<gnutls_x509_crt_t> chain;
    for (const auto& certificate : cert.chain) chain.push_back(certificate.get());
    if (gnutls_certificate_set_x509_key(credentials.get(), chain.data(), static_cast<int>(chain.size()),
                                        cert.key.get()) < 0)
      return std::string("cannot use the client certificate");
  }
  return credentials;
}

}  // namespace

namespace detail {

std::string limitText(std::chrono::milliseconds timeLimit) {
  if (timeLimit.count() % 1000 == 0) return std::to_string(timeLimit.count() / 1000) + "s";
  return std::to_string(timeLimit.count()) + "ms";
}

Connected connectFirst(const addrinfo* addresses, Deadline deadline, std::chrono::milliseconds timeLimit) {
  Connected result{-1, "no address to connect to"};
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address->ai_protocol));
    if (socket.get() < 0) {
      result.error = systemReason("socket", errno);
      continue;
    }
    if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) == 0) return {socket.release(), {}};
    if (errno != EINPROGRESS) {
      result.error = systemReason("connect", errno);
      continue;
    }
    if (!waitFor(socket.get(), POLLOUT, deadline)) return {-1, "no answer within " + limitText(timeLimit)};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) return {socket.release(), {}};
    result.error = systemReason("connect", error);
  }
  return result;
}

}  // namespace detail

std::unique_ptr<HttpClient> GetHttpClient(const tls::CertPool& certPool, const tls::Certificate& cert,
                                          log::Logger& logger,
                                          std::optional<std::chrono::milliseconds> timeLimit) {
  logger.debug("setting up httpclient with TLS");
  auto credentials = makeCredentials(certPool, cert);
  if (auto* reason = std::get_if<std::string>(&credentials))
    return std::make_unique<BrokenHttpClient>(*reason);
  return std::make_unique<TlsHttpClient>(std::move(std::get<CredentialsPtr>(credentials)), timeLimit);
}

}  // namespace vexa::util
