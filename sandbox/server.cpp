#include "sandbox/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "apiserver/pkg/msgs/msgs.h"
#include "platform/codec/json.h"
#include "platform/text/ascii.h"
#include "sandbox/apiserver.h"
#include "sandbox/openssl_handles.h"

namespace vexa::sandbox {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kLingerMilliseconds = 1000;
constexpr int kAcceptBackoffMilliseconds = 100;

// "2026-12-16T10:00:00.123Z"
std::string timestamp(std::chrono::system_clock::time_point at) {
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(at);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(milliseconds.time_since_epoch().count() % 1000));
  return text;
}

// A text in double quotes, with quotes, backslashes and control characters escaped, so that what a client
// sent cannot forge a log line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The reason of the latest OpenSSL failure on this thread; the thread's error queue is left empty.
std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<X509Ptr> readCertificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  BioPtr bio = memoryBio(pem);
  while (bio) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    certificates.push_back(std::move(certificate));
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" failure
  return certificates;
}

std::variant<SslCtxPtr, std::string> makeServerContext(const ServerOptions& options) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return "cannot make a TLS context: " + opensslReason();

  std::vector<X509Ptr> chain = readCertificates(options.certPem);
  if (chain.empty()) return std::string("no certificate in the server certificate text");
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1) {
    return "server certificate: " + opensslReason();
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1) return "server chain: " + opensslReason();
  }
  BioPtr keyBio = memoryBio(options.keyPem);
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return "server key: " + opensslReason();
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return "server key: " + opensslReason();
  }

  // Exactly these CAs vouch for clients: the system's trust store plays no part.
  std::vector<X509Ptr> clientCas = readCertificates(options.clientCaPem);
  if (clientCas.empty()) return std::string("no certificate in the client CA text");
  StorePtr store(X509_STORE_new());
  if (!store) return "cannot make a certificate store: " + opensslReason();
  for (const X509Ptr& ca : clientCas) {
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) return "client CA: " + opensslReason();
    SSL_CTX_add_client_CA(ctx.get(), ca.get());
  }
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Resumed sessions carry the verified client; the context id keeps them to this server.
  static constexpr unsigned char kSessionContext[] = "vexa-sandbox";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

std::string clientSubjectOf(SSL* ssl) {
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (!peer) return {};
  OpensslText text(X509_NAME_oneline(X509_get_subject_name(peer.get()), nullptr, 0));
  return text ? std::string(text.get()) : std::string();
}

// Binds and listens on host:port; port 0 picks an ephemeral one. SO_REUSEADDR lets the same port be bound
// again while connections of the earlier socket linger.
std::variant<int, std::string> bindListener(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found)) {
    return "cannot resolve " + host + ": " + gai_strerror(rc);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  std::string failure = "no address for " + host;
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    failure = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
    ::close(fd);
  }
  return failure;
}

std::uint16_t boundPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

std::string httpAnswer(int status, std::string_view body, bool close) {
  std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) answer += "Connection: close\r\n";
  answer += "\r\n";
  answer += body;
  return answer;
}

// One connection's byte stream, plain or TLS.
class Channel {
 public:
  Channel(int fd, SSL* ssl, std::chrono::milliseconds idleLimit)
      : fd_(fd), ssl_(ssl), idleLimit_(idleLimit) {}

  // A request has this long from now to arrive whole.
  void startWaiting() { deadline_ = std::chrono::steady_clock::now() + idleLimit_; }

  // Bytes read (> 0), or 0 at the end of the stream, on any failure and when the time is up.
  std::size_t read(char* buffer, std::size_t size) {
    if (!(ssl_ && SSL_pending(ssl_) > 0) && !readableInTime()) return 0;
    if (ssl_) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return got;
      ERR_clear_error();
      return 0;
    }
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return 0;
    }
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      if (ssl_) {
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent) != 1) {
          ERR_clear_error();
          return false;
        }
      } else {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        sent = static_cast<std::size_t>(n);
      }
      bytes.remove_prefix(sent);
    }
    return true;
  }

  bool timedOut() const { return timedOut_; }

  // An orderly end: TLS says close_notify, so the peer can tell it from a cut connection.
  void finish() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }

  // After an error answer the client may still be sending. Closing with unread bytes would reset the
  // connection, and the reset can overtake the answer; so the rest is read and dropped first, for as long as
  // the client keeps sending.
  void lingeringClose() {
    finish();
    ::shutdown(fd_, SHUT_WR);
    char sink[16 * 1024];
    std::size_t drained = 0;
    pollfd readable{fd_, POLLIN, 0};
    while (drained < kMaxBodyBytes) {
      if (::poll(&readable, 1, kLingerMilliseconds) <= 0) break;
      const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
  }

 private:
  bool readableInTime() {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{fd_, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    timedOut_ = true;
    return false;
  }

  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds idleLimit_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timedOut_ = false;
};

// Why no request could be read: 0 when the peer closed or the stream broke (nothing to answer), otherwise the
// status to answer with before closing.
struct ReadFailure {
  int status = 0;
  std::string reason;
};

struct ParsedRequest {
  ReceivedRequest request;
  bool keepAlive = true;
};

// HTTP/1.1 requests off one connection through Beast's parser, pipelined bytes kept for the next request.
class RequestReader {
 public:
  explicit RequestReader(Channel& channel) : channel_(channel) {}

  // A client that sends "Expect: 100-continue" waits for the interim answer before its body; mayContinue says
  // whether to give it (not when the request is to be answered with nothing or with raw bytes only).
  // begins says, once the request's first bytes are in, whether it may still be served.
  std::variant<ParsedRequest, ReadFailure> next(const std::function<bool()>& mayContinue,
                                                const std::function<bool()>& begins) {
    channel_.startWaiting();
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    parser.eager(false);  // stop after the header: the 100-continue and length checks come first
    std::string head;     // the header's raw bytes, for the checks the parser leaves to us

    // Empty lines before a request line are tolerated.
    for (;;) {
      const std::size_t start = buffer_.find_first_not_of("\r\n");
      buffer_.erase(0, start == std::string::npos ? buffer_.size() : start);
      if (!buffer_.empty()) break;
      if (!fill()) return ReadFailure{};
    }
    if (!begins()) return ReadFailure{};
    while (!parser.is_header_done()) {
      beast::error_code error;
      const std::size_t used = parser.put(asio::buffer(buffer_), error);
      head.append(buffer_, 0, used);
      buffer_.erase(0, used);
      if (error == http::error::need_more) {
        if (!fill()) {
          if (channel_.timedOut()) return ReadFailure{};
          return ReadFailure{400, "connection ended inside the request header"};
        }
        continue;
      }
      if (error) return failureOf(error, head + buffer_);
    }
    // Folded continuation lines are refused, as RFC 9112 allows; the parser would join them.
    if (head.find("\r\n ") != std::string::npos || head.find("\r\n\t") != std::string::npos) {
      return ReadFailure{400, "folded header line"};
    }

    ParsedRequest parsed;
    const http::request<http::string_body>& message = parser.get();
    for (const auto& field : message) {
      const std::string name = text::lowerAscii(std::string_view(field.name_string()));
      const std::string_view value(field.value());
      auto [slot, inserted] = parsed.request.headers.try_emplace(name, value);
      if (!inserted && name != "content-length") slot->second += ", " + std::string(value);
    }
    if (message.find(http::field::transfer_encoding) != message.end()) {
      return ReadFailure{411, "a request body needs a Content-Length, not a Transfer-Encoding"};
    }
    parsed.request.method = std::string_view(message.method_string());
    parsed.request.target = std::string_view(message.target());
    parsed.keepAlive = message.keep_alive();

    const std::uint64_t length = parser.content_length().value_or(0);
    if (length > buffer_.size()) {
      if (const auto expect = parsed.request.headers.find("expect");
          expect != parsed.request.headers.end() && text::lowerAscii(expect->second) == "100-continue" &&
          mayContinue()) {
        if (!channel_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return ReadFailure{};
      }
    }
    parser.eager(true);
    while (!parser.is_done()) {
      beast::error_code error;
      const std::size_t used = parser.put(asio::buffer(buffer_), error);
      buffer_.erase(0, used);
      if (error == http::error::need_more || (!error && used == 0)) {
        if (!fill()) return ReadFailure{};  // cut off inside the body: nobody is left to answer
        continue;
      }
      if (error) return failureOf(error, head);
    }
    parsed.request.body = parser.release().body();
    return parsed;
  }

 private:
  bool fill() {
    char chunk[16 * 1024];
    const std::size_t got = channel_.read(chunk, sizeof chunk);
    if (got == 0) return false;
    buffer_.append(chunk, got);
    return true;
  }

  // The answer to a request the parser refused. A few refusals get a status of their own; the parser cannot
  // tell an overlong length from a malformed one, nor an unknown protocol version from a broken line.
  static ReadFailure failureOf(const beast::error_code& error, std::string_view head) {
    if (error == http::error::header_limit) return {431, "request header larger than 64 KiB"};
    if (error == http::error::body_limit) return {413, "request body larger than 16 MiB"};
    if (error == http::error::bad_content_length && longLengthIn(head)) {
      return {413, "request body larger than 16 MiB"};
    }
    if (error == http::error::bad_version) {
      const std::string_view line = head.substr(0, head.find("\r\n"));
      const std::size_t space = line.rfind(' ');
      if (space != std::string_view::npos && line.substr(space + 1).starts_with("HTTP/")) {
        return {505, "unsupported protocol version"};
      }
    }
    return {400, "malformed request: " + error.message()};
  }

  // Does a Content-Length line hold digits only, too many for any length we take?
  static bool longLengthIn(std::string_view head) {
    const std::string lower = text::lowerAscii(head);
    for (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos;
         at = lower.find("\r\ncontent-length:", at + 1)) {
      std::string_view value = std::string_view(lower).substr(at + 17);
      value = value.substr(0, value.find("\r\n"));
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (!value.empty() && value.size() > 9 &&
          std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return true;
      }
    }
    return false;
  }

  Channel& channel_;
  std::string buffer_;
};

// A switch for the next requests: what to do instead of answering normally.
struct Fault {
  enum class Kind { None, Drop, LoseAnswer, Raw, Status } kind = Kind::None;
  int status = 0;
  std::string bytes;
};

}  // namespace

struct Server::State {
  struct Connection {
    int fd = -1;  // closed by its own thread, under the mutex; -1 afterwards
    bool done = false;
    bool busy = false;  // between the first bytes of a request and its answer
    std::thread thread;
  };

  explicit State(ServerOptions serverOptions)
      : options(std::move(serverOptions)),
        api(ApiserverOptions{.version = options.version,
                             .credentialPassphrase = options.credentialPassphrase,
                             .log = {},  // the access log below has a line for every request
                             .now = options.now,
                             .credentialFault = options.credentialFault,
                             .settle = options.settle,
                             .persist = options.persist}) {
    if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  }

  ~State() {
    for (int fd : {wakeRead, wakeWrite, listenFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Makes the poll in the accept loop return so that it looks at the state again.
  void wake() const {
    if (wakeWrite >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    }
  }

  std::optional<std::string> listenLocked() {
    if (stopping) return std::string("the server is stopped");
    if (listenFd >= 0) return std::nullopt;
    if (options.tls && !ctx) {
      auto made = makeServerContext(options);
      if (auto* error = std::get_if<std::string>(&made)) return *error;
      ctx = std::move(std::get<SslCtxPtr>(made));
    }
    if (wakeRead < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + std::strerror(errno);
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
    auto bound = bindListener(options.host, port != 0 ? port : options.port);
    if (auto* error = std::get_if<std::string>(&bound)) return *error;
    listenFd = std::get<int>(bound);
    port = boundPortOf(listenFd);
    wake();
    return std::nullopt;
  }

  void acceptLoop() {
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mutex);
        if (closeListenerRequested) {
          ::close(listenFd);
          listenFd = -1;
          closeListenerRequested = false;
          changed.notify_all();
        }
        if (stopping) break;
        fd = listenFd;
      }
      // At the cap, new clients wait in the listen queue until a connection ends and wakes this loop; after
      // a failed accept (out of descriptors, say) the loop waits a moment instead of trying again at once.
      const bool full = activeConnections() >= options.maxConnections;
      const bool listening = fd >= 0 && !full && !backingOff;
      pollfd polled[2] = {{wakeRead, POLLIN, 0}, {fd, POLLIN, 0}};
      const int ready = ::poll(polled, listening ? 2 : 1, backingOff ? kAcceptBackoffMilliseconds : -1);
      backingOff = false;
      if (ready < 0) continue;  // EINTR: look again
      if (polled[0].revents) {
        char drained[64];
        while (::read(wakeRead, drained, sizeof drained) > 0) {
        }
      }
      if (!listening || !(polled[1].revents & POLLIN)) continue;
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (!acceptFailing) log(std::string("cannot accept connections: ") + std::strerror(errno));
          acceptFailing = true;
          backingOff = true;
        }
        continue;
      }
      acceptFailing = false;
      // A client that never finishes its handshake is held no longer than an idle one.
      const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(options.idleLimit);
      const timeval timeout{static_cast<time_t>(limit.count() / 1'000'000),
                            static_cast<suseconds_t>(limit.count() % 1'000'000)};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      // Answers and handshake messages go out whole at once; waiting to merge them with later bytes only
      // costs the client a delayed acknowledgement per exchange.
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(client);
        break;
      }
      reapLocked();
      Connection& connection = connections.emplace_back();
      connection.fd = client;
      connection.thread = std::thread(&State::serve, this, &connection);
    }
    std::lock_guard lock(mutex);
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    closeListenerRequested = false;
    serving = false;
    changed.notify_all();
  }

  std::size_t activeConnections() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const Connection& c) { return !c.done; }));
  }

  // Joins the threads of connections that have ended; they only return after marking themselves done.
  void reapLocked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  Fault takeFault() {
    std::lock_guard lock(mutex);
    if (drops > 0) {
      --drops;
      return {Fault::Kind::Drop, 0, {}};
    }
    if (lostAnswers > 0) {
      --lostAnswers;
      return {Fault::Kind::LoseAnswer, 0, {}};
    }
    if (raws > 0) {
      --raws;
      return {Fault::Kind::Raw, 0, rawBytes};
    }
    if (statuses > 0) {
      --statuses;
      return {Fault::Kind::Status, status, statusBody};
    }
    return {};
  }

  void serve(Connection* connection) {
    // A peer that has gone away must not end the process through SIGPIPE on a TLS write.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const int fd = connection->fd;  // stays open until this thread closes it below
    SslPtr ssl;
    if (options.tls) {
      ssl.reset(SSL_new(ctx.get()));
      if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        log("TLS handshake refused: " + opensslReason());
        ssl.reset();
      }
    }
    if (ssl || !options.tls) serveRequests(fd, ssl.get(), *connection);
    ssl.reset();
    {
      std::lock_guard lock(mutex);
      ::close(connection->fd);
      connection->fd = -1;
      connection->done = true;
    }
    wake();  // a place is free for a client waiting at the cap
  }

  // One line per request: when, who, what, the outcome, how long it took and the cluster it named. Bodies are
  // never logged: they carry passwords and sealed credentials.
  void accessLog(std::string_view subject, std::string_view method, std::string_view target,
                 std::string_view outcome, std::chrono::steady_clock::time_point began,
                 std::string_view cluster) const {
    if (!options.log) return;
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", took.count());
    std::string line = timestamp(options.now()) + " client=" + quoted(subject.empty() ? "-" : subject) + " " +
                       (method.empty() ? "-" : std::string(method)) + " " +
                       quoted(target.empty() ? "-" : target) + " " + std::string(outcome) + " " + duration;
    if (!cluster.empty()) line += " cluster=" + quoted(cluster);
    log(line);
  }

  void serveRequests(int fd, SSL* ssl, Connection& connection) {
    const std::string subject = ssl ? clientSubjectOf(ssl) : std::string();
    Channel channel(fd, ssl, options.idleLimit);
    RequestReader reader(channel);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        connection.busy = false;
        if (draining) return;
      }
      auto began = std::chrono::steady_clock::now();
      // The fault is taken once per request: when the body is expected, or else once the request is read.
      std::optional<Fault> fault;
      auto next = reader.next(
          [&] {
            fault = takeFault();
            return fault->kind == Fault::Kind::None || fault->kind == Fault::Kind::Status ||
                   fault->kind == Fault::Kind::LoseAnswer;
          },
          [&] {
            began = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex);
            connection.busy = !draining;
            return connection.busy;
          });
      if (auto* failure = std::get_if<ReadFailure>(&next)) {
        if (failure->status != 0) {
          const std::string body = codec::writeJson(msgs::Status{.Code = "error", .Msg = failure->reason});
          channel.writeAll(httpAnswer(failure->status, body, /*close=*/true));
          accessLog(subject, "", "", std::to_string(failure->status) + " (" + failure->reason + ")", began,
                    "");
          channel.lingeringClose();
        }
        return;
      }
      ParsedRequest& parsed = std::get<ParsedRequest>(next);
      parsed.request.clientSubject = subject;
      {
        std::lock_guard lock(mutex);
        received.push_back(parsed.request);
      }
      const ReceivedRequest& request = parsed.request;
      if (!fault) fault = takeFault();
      const auto logged = [&](std::string_view outcome, std::string_view cluster = {}) {
        accessLog(subject, request.method, request.target, outcome, began, cluster);
      };
      bool lastAnswer = false;
      {
        std::lock_guard lock(mutex);
        lastAnswer = draining;
      }
      // While the server shuts down, each answer is the connection's last.
      const bool keepAlive = parsed.keepAlive && !lastAnswer;
      switch (fault->kind) {
        case Fault::Kind::Drop:
          // No close_notify either: to the client the connection just ends.
          logged("dropped");
          return;
        case Fault::Kind::LoseAnswer: {
          // Done, but the answer never leaves: the client cannot tell this from a drop.
          const ApiAnswer answer = api.handle(request.method, request.target, request.body);
          logged(std::to_string(answer.status) + " (answer lost)", answer.cluster);
          return;
        }
        case Fault::Kind::Raw:
          channel.writeAll(fault->bytes);
          channel.finish();
          logged("raw");
          return;
        case Fault::Kind::Status: {
          const bool sent = channel.writeAll(httpAnswer(fault->status, fault->bytes, !keepAlive));
          logged(std::to_string(fault->status));
          if (!sent) return;
          break;
        }
        case Fault::Kind::None: {
          const ApiAnswer answer = api.handle(request.method, request.target, request.body);
          const bool sent = channel.writeAll(httpAnswer(answer.status, answer.body, !keepAlive));
          logged(std::to_string(answer.status), answer.cluster);
          if (!sent) return;
          break;
        }
      }
      if (!keepAlive) {
        channel.finish();
        return;
      }
    }
  }

  ServerOptions options;
  Apiserver api;
  SslCtxPtr ctx;

  mutable std::mutex mutex;
  std::condition_variable changed;
  int listenFd = -1;
  std::uint16_t port = 0;  // once bound, every later bind takes the same port
  bool closeListenerRequested = false;
  bool draining = false;  // no new requests: those under way are answered, then their connections close
  bool acceptFailing = false;
  bool backingOff = false;
  bool serving = false;  // an accept loop runs and owns the listening socket's closing
  bool stopping = false;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread acceptThread;
  std::list<Connection> connections;  // a list: each thread holds a pointer to its element

  int drops = 0;
  int lostAnswers = 0;
  int raws = 0;
  std::string rawBytes;
  int statuses = 0;
  int status = 0;
  std::string statusBody;
  std::vector<ReceivedRequest> received;

  std::mutex stopMutex;  // a second stop() waits for the first to finish
  bool stopped = false;

  void stop(bool graceful);
};

Server::Server(ServerOptions options) : state_(std::make_unique<State>(std::move(options))) {}

Server::~Server() { stop(); }

std::optional<std::string> Server::listen() {
  std::lock_guard lock(state_->mutex);
  return state_->listenLocked();
}

std::optional<std::string> Server::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->serving) return std::string("the server is already serving");
  if (auto error = state_->listenLocked()) return error;
  state_->serving = true;
  state_->acceptThread = std::thread(&State::acceptLoop, state_.get());
  return std::nullopt;
}

std::optional<std::string> Server::run() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->serving) return std::string("the server is already serving");
    if (auto error = state_->listenLocked()) return error;
    state_->serving = true;
  }
  state_->acceptLoop();
  return std::nullopt;
}

void Server::stop() { state_->stop(/*graceful=*/false); }

void Server::drain() { state_->stop(/*graceful=*/true); }

std::string Server::saveState() { return state_->api.saveState(); }

std::optional<std::string> Server::loadState(std::string_view json) { return state_->api.loadState(json); }

void Server::State::stop(bool graceful) {
  State& s = *this;
  std::lock_guard stopLock(s.stopMutex);
  if (s.stopped) return;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.draining = graceful;
  }
  s.wake();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::list<State::Connection> ending;
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.serving; });  // run() on another thread leaves its loop
    if (s.listenFd >= 0) ::close(s.listenFd);
    s.listenFd = -1;
    // Wakes every connection thread out of its read or write; each closes its own socket. When draining, a
    // connection in the middle of a request is left to answer it and close by itself.
    for (const State::Connection& connection : s.connections) {
      if (connection.fd >= 0 && !(graceful && connection.busy)) ::shutdown(connection.fd, SHUT_RDWR);
    }
    ending.splice(ending.end(), s.connections);
  }
  for (State::Connection& connection : ending) connection.thread.join();
  s.stopped = true;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

std::string Server::baseUrl() const {
  std::lock_guard lock(state_->mutex);
  const std::string& host = state_->options.host;
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(state_->options.tls ? "https" : "http") + "://" + shownHost + ":" +
         std::to_string(state_->port);
}

void Server::loseNextAnswers(int count) {
  std::lock_guard lock(state_->mutex);
  state_->lostAnswers = count;
}

void Server::dropNextConnections(int count) {
  std::lock_guard lock(state_->mutex);
  state_->drops = count;
}

void Server::answerNextWithStatus(int count, int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->statuses = count;
  state_->status = status;
  state_->statusBody = std::move(body);
}

void Server::answerNextWithRaw(int count, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->raws = count;
  state_->rawBytes = std::move(bytes);
}

void Server::stopListening() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.listenFd < 0) return;
  if (!s.serving) {
    ::close(s.listenFd);
    s.listenFd = -1;
    return;
  }
  // The accept loop may be polling the socket; it closes it itself, so that the descriptor is never reused
  // under its feet.
  s.closeListenerRequested = true;
  s.wake();
  s.changed.wait(lock, [&] { return s.listenFd < 0; });
}

std::optional<std::string> Server::startListening() {
  std::lock_guard lock(state_->mutex);
  return state_->listenLocked();
}

std::vector<ReceivedRequest> Server::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

void Server::clearReceived() {
  std::lock_guard lock(state_->mutex);
  state_->received.clear();
}

}  // namespace vexa::sandbox
