#include "cli/pkg/util/httpclient.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <variant>

namespace vexa::util {
namespace {

namespace http = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;
using detail::Deadline;
using detail::ReadEnd;
using detail::ReadOutcome;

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

bool expired(const Deadline& deadline) { return deadline && SteadyClock::now() >= *deadline; }

// ---- The byte streams: plain, and through a TLS session --------------------------------------------------

// Without a deadline the socket blocks: nothing to watch, so no poll() beside each read. With one it does not
// block, and every read and write looks at the clock first, so that a peer that never stops talking cannot
// keep the call alive past its limit.
class SocketStream : public detail::Stream {
 public:
  SocketStream(int fd, Deadline deadline) : socket_(fd), deadline_(deadline) {}

  std::optional<std::string> writeAll(std::string_view bytes, bool& timedOut) final {
    while (!bytes.empty()) {
      if (expired(deadline_)) {
        timedOut = true;
        return std::string();
      }
      const Sent sent = sendSome(bytes);
      if (sent.size > 0) {
        bytes.remove_prefix(sent.size);
        continue;
      }
      if (!sent.again) return sent.reason;
      if (!waitFor(socket_.get(), POLLOUT, deadline_)) {
        timedOut = true;
        return std::string();
      }
    }
    awaitingPeer_ = true;
    return std::nullopt;
  }

 protected:
  // What one attempt to write came to: bytes taken, or none because the socket is full or a signal came
  // (again), or the reason it failed.
  struct Sent {
    std::size_t size = 0;
    bool again = false;
    std::string reason;
  };
  virtual Sent sendSome(std::string_view bytes) = 0;

  // Before a read that must wait for the peer (the first after a request went out), a poll() saves the read
  // that would only say "not yet". False when the deadline passed first.
  bool readReady() {
    if (!deadline_ || !awaitingPeer_) return true;
    awaitingPeer_ = false;
    return waitFor(socket_.get(), POLLIN, deadline_);
  }

  Socket socket_;
  Deadline deadline_;
  bool awaitingPeer_ = false;
};

class PlainStream final : public SocketStream {
 public:
  using SocketStream::SocketStream;

  Sent sendSome(std::string_view bytes) override {
    const ssize_t written = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) return {static_cast<std::size_t>(written), false, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, true, {}};
    return {0, false, systemReason("write", errno)};
  }

  ReadOutcome read(char* buffer, std::size_t size) override {
    for (;;) {
      if (expired(deadline_) || !readReady()) return {ReadEnd::TimedOut, 0, {}};
      const ssize_t got = ::recv(socket_.get(), buffer, size, 0);
      if (got > 0) return {ReadEnd::Data, static_cast<std::size_t>(got), {}};
      if (got == 0) return {ReadEnd::Closed, 0, {}};
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!waitFor(socket_.get(), POLLIN, deadline_)) return {ReadEnd::TimedOut, 0, {}};
        continue;
      }
      if (errno == ECONNRESET) return {ReadEnd::Cut, 0, {}};
      return {ReadEnd::Failed, 0, systemReason("read", errno)};
    }
  }
};

struct SessionDeinit {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeinit>;

// Writes without SIGPIPE: a peer that went away is an error to report, not a reason to die. GnuTLS hands over
// all the records it has queued at once, so a whole handshake flight leaves in one system call.
ssize_t pushWithoutSignal(gnutls_transport_ptr_t transport, const giovec_t* parts, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(static_cast<int>(reinterpret_cast<std::intptr_t>(transport)), &message, MSG_NOSIGNAL);
}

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

class TlsStream final : public SocketStream {
 public:
  using SocketStream::SocketStream;
  ~TlsStream() override {
    // A polite end when it costs no waiting; the answer is complete or given up on either way.
    if (session_) gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
  }

  // Empty on success, otherwise the reason; timedOut says whether the deadline ended it.
  std::optional<std::string> handshake(gnutls_certificate_credentials_t credentials, const Url& url,
                                       bool& timedOut);

  // One call for the whole request: GnuTLS cuts it into as few records as the record size allows.
  Sent sendSome(std::string_view bytes) override {
    const ssize_t written = gnutls_record_send(session_.get(), bytes.data(), bytes.size());
    if (written > 0) return {static_cast<std::size_t>(written), false, {}};
    if (written == GNUTLS_E_AGAIN || written == GNUTLS_E_INTERRUPTED) return {0, true, {}};
    return {0, false, std::string("write: ") + gnutls_strerror(static_cast<int>(written))};
  }

  ReadOutcome read(char* buffer, std::size_t size) override {
    for (;;) {
      if (expired(deadline_)) return {ReadEnd::TimedOut, 0, {}};
      if (gnutls_record_check_pending(session_.get()) == 0 && !readReady()) return {ReadEnd::TimedOut, 0, {}};
      const ssize_t got = gnutls_record_recv(session_.get(), buffer, size);
      if (got > 0) return {ReadEnd::Data, static_cast<std::size_t>(got), {}};
      if (got == 0) return {ReadEnd::Closed, 0, {}};
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
        // Also after a message that ends in no data (a session ticket): a blocking socket simply reads on.
        if (deadline_ && !waitFor(socket_.get(), POLLIN, deadline_)) return {ReadEnd::TimedOut, 0, {}};
        continue;
      }
      // The connection ended without the TLS end marker: what came may be cut short.
      if (got == GNUTLS_E_PREMATURE_TERMINATION || got == GNUTLS_E_PULL_ERROR) return {ReadEnd::Cut, 0, {}};
      return {ReadEnd::Failed, 0, std::string("read: ") + gnutls_strerror(static_cast<int>(got))};
    }
  }

 private:
  SessionPtr session_;
};

std::optional<std::string> TlsStream::handshake(gnutls_certificate_credentials_t credentials, const Url& url,
                                                bool& timedOut) {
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
  if (!url.hostIsAddress &&
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, url.host.data(), url.host.size()) < 0)
    return "invalid server name \"" + url.host + "\"";
  // The chain must lead to the pool, the certificate must be valid for the name or address, and it must be
  // meant for a TLS server: with one CA for both sides, a client's certificate must not pass as the
  // apiserver's.
  gnutls_typed_vdata_st expected[2]{};
  expected[0].type = GNUTLS_DT_DNS_HOSTNAME;
  expected[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(url.host.c_str()));
  expected[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  expected[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  gnutls_session_set_verify_cert2(session, expected, 2, 0);
  gnutls_transport_set_int(session, socket_.get());
  gnutls_transport_set_vec_push_function(session, pushWithoutSignal);

  for (;;) {
    if (expired(deadline_)) {
      timedOut = true;
      return std::string();
    }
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

// ---- Reading the answer ----------------------------------------------------------------------------------

// Room for a header: large answers from real apiservers have small headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

// A text body that grows as bytes arrive: a declared Content-Length is only a claim, and reserving it up
// front would let a server ask for any amount of memory without sending a byte.
struct GrowingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      error = {};
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer buffer = *it;
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      return taken;
    }

    void finish(boost::system::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

using ResponseParser = http::response_parser<GrowingBody>;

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
  Exchange(detail::Stream& stream, const std::string& timeoutReason)
      : stream_(stream), timeoutReason_(timeoutReason) {}

  HttpResult readAnswer();

 private:
  // Hands the buffered bytes to the parser; false on a parse error (in error_).
  bool feed();
  HttpResult finish(std::optional<std::string> bodyError);

  detail::Stream& stream_;
  const std::string& timeoutReason_;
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

// ---- Finding the server ----------------------------------------------------------------------------------

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddrinfoFree>;

struct Lookup {
  AddressList addresses;
  std::string error;
  bool timedOut = false;
};

std::string lookupReason(const std::string& host, int failed, int systemError) {
  const std::string reason = failed == EAI_SYSTEM ? std::strerror(systemError) : gai_strerror(failed);
  return "lookup " + host + ": " + reason;
}

// A lookup in the resolver's own thread that the caller can walk away from at its deadline. What the thread
// still uses then is left behind on purpose: freeing it under a running lookup would be worse than the few
// bytes kept until the process ends.
struct PendingLookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
};

Lookup lookUpWithin(const Url& url, const addrinfo& hints,
                    const std::chrono::steady_clock::time_point deadline) {
  auto pending = std::make_unique<PendingLookup>();
  pending->host = url.host;
  pending->port = url.port;
  pending->hints = hints;
  pending->request.ar_name = pending->host.c_str();
  pending->request.ar_service = pending->port.c_str();
  pending->request.ar_request = &pending->hints;
  gaicb* requests[] = {&pending->request};
  sigevent quiet{};
  quiet.sigev_notify = SIGEV_NONE;
  if (const int failed = getaddrinfo_a(GAI_NOWAIT, requests, 1, &quiet); failed != 0)
    return {nullptr, lookupReason(url.host, failed, errno), false};
  while (gai_error(&pending->request) == EAI_INPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      const int cancelled = gai_cancel(&pending->request);
      if (cancelled == EAI_ALLDONE) break;  // it finished after all
      if (cancelled != EAI_CANCELED) pending.release();
      return {nullptr, {}, true};
    }
    timespec wait{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
    gai_suspend(requests, 1, &wait);
  }
  const int failed = gai_error(&pending->request);
  if (failed != 0) return {nullptr, lookupReason(url.host, failed, EIO), false};
  return {AddressList(pending->request.ar_result), {}, false};
}

Lookup lookUp(const Url& url, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address in the URL needs no resolver at all.
  hints.ai_flags = AI_NUMERICSERV | (url.hostIsAddress ? AI_NUMERICHOST : 0);
  if (deadline && !url.hostIsAddress) return lookUpWithin(url, hints, *deadline);
  addrinfo* found = nullptr;
  if (const int failed = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); failed != 0)
    return {nullptr, lookupReason(url.host, failed, errno), false};
  return {AddressList(found), {}, false};
}

// ---- The client ------------------------------------------------------------------------------------------

struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using CredentialsPtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;

std::string requestBytes(std::string_view method, const Url& url, const std::vector<std::string>& headers,
                         std::optional<std::string_view> body) {
  http::request<http::string_body> request;
  const auto beastText = [](std::string_view text) {
    return boost::beast::string_view(text.data(), text.size());
  };
  request.method_string(beastText(method));
  request.target(url.path);
  request.version(11);
  request.set(http::field::host, url.hostHeader);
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

  using HttpClient::send;
  HttpResult send(std::string_view method, const Url& url, const std::vector<std::string>& headers,
                  std::optional<std::string_view> body) override;

 private:
  CredentialsPtr credentials_;
  std::optional<std::chrono::milliseconds> timeLimit_;
};

HttpResult TlsHttpClient::send(std::string_view method, const Url& url,
                               const std::vector<std::string>& headers,
                               std::optional<std::string_view> body) {
  const Deadline deadline = timeLimit_ ? Deadline(SteadyClock::now() + *timeLimit_) : Deadline(std::nullopt);
  const std::string timeoutReason =
      timeLimit_ ? "no answer within " + detail::limitText(*timeLimit_) : std::string();
  if (url.unusable) return {std::nullopt, *url.unusable};

  Lookup found = lookUp(url, deadline);
  if (found.timedOut) return {std::nullopt, timeoutReason};
  if (!found.addresses) return {std::nullopt, found.error};
  detail::Connected connected = detail::connectFirst(found.addresses.get(), deadline,
                                                     timeLimit_.value_or(std::chrono::milliseconds(0)));
  if (connected.fd < 0) return {std::nullopt, connected.error};

  bool timedOut = false;
  std::unique_ptr<detail::Stream> stream;
  if (url.tls) {
    auto tls = std::make_unique<TlsStream>(connected.fd, deadline);
    if (auto failed = tls->handshake(credentials_.get(), url, timedOut))
      return {std::nullopt, timedOut ? timeoutReason : *failed};
    stream = std::move(tls);
  } else {
    stream = std::make_unique<PlainStream>(connected.fd, deadline);
  }
  if (auto failed = stream->writeAll(requestBytes(method, url, headers, body), timedOut))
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
    // Without a deadline nothing is watched, and a blocking socket needs no poll() beside each read.
    const int blocking = deadline ? SOCK_NONBLOCK : 0;
    Socket socket(
        ::socket(address->ai_family, address->ai_socktype | blocking | SOCK_CLOEXEC, address->ai_protocol));
    if (socket.get() < 0) {
      result.error = systemReason("socket", errno);
      continue;
    }
    // Every write goes out at once: the handshake's last flight and the request are small segments, which
    // Nagle's algorithm would hold until the server's delayed acknowledgement of the previous one.
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      result.error = systemReason("setsockopt", errno);
      continue;
    }
    if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) == 0) return {socket.release(), {}};
    if (errno != EINPROGRESS || !deadline) {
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

HttpResult readAnswer(Stream& stream, const std::string& timeoutReason) {
  return Exchange(stream, timeoutReason).readAnswer();
}

}  // namespace detail

HttpResult HttpClient::send(std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers, std::optional<std::string_view> body) {
  UrlParse parsed = parseUrl(url);
  if (!parsed.url) return {std::nullopt, "malformed URL"};
  return send(method, *parsed.url, headers, body);
}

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
