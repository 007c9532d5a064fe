#include "sandbox/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

namespace vexa::sandbox {
namespace {

constexpr int kAcceptBackoffMilliseconds = 100;
// How long the sandbox stays without connections before it gives back what a burst of them left behind.
constexpr int kReleaseAfterIdleMilliseconds = 1000;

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

}  // namespace

bool Connection::awaitNext() {
  std::lock_guard lock(listener_->mutex_);
  busy_ = false;
  return !listener_->draining_;
}

bool Connection::beginRequest() {
  std::lock_guard lock(listener_->mutex_);
  busy_ = !listener_->draining_;
  return busy_;
}

bool Connection::draining() const {
  std::lock_guard lock(listener_->mutex_);
  return listener_->draining_;
}

Listener::Listener(ListenerOptions options, std::function<void(Connection&)> serve)
    : options_(std::move(options)), serve_(std::move(serve)) {}

Listener::~Listener() {
  stop(/*graceful=*/false);
  for (int fd : {wakeRead_, wakeWrite_, listenFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Listener::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Makes the poll in the accept loop return so that it looks at the state again.
void Listener::wake() const {
  if (wakeWrite_ >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
  }
}

std::optional<std::string> Listener::listen() {
  std::lock_guard lock(mutex_);
  return listenLocked();
}

std::optional<std::string> Listener::listenLocked() {
  if (stopping_) return std::string("the server is stopped");
  if (listenFd_ >= 0) return std::nullopt;
  if (wakeRead_ < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + std::strerror(errno);
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  auto bound = bindListener(options_.host, port_ != 0 ? port_ : options_.port);
  if (auto* error = std::get_if<std::string>(&bound)) return *error;
  listenFd_ = std::get<int>(bound);
  port_ = boundPortOf(listenFd_);
  wake();
  return std::nullopt;
}

std::optional<std::string> Listener::start() {
  std::lock_guard lock(mutex_);
  if (serving_) return std::string("the server is already serving");
  if (auto error = listenLocked()) return error;
  serving_ = true;
  acceptThread_ = std::thread(&Listener::acceptLoop, this);
  return std::nullopt;
}

std::optional<std::string> Listener::run() {
  {
    std::lock_guard lock(mutex_);
    if (serving_) return std::string("the server is already serving");
    if (auto error = listenLocked()) return error;
    serving_ = true;
  }
  acceptLoop();
  return std::nullopt;
}

void Listener::acceptLoop() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (closeListenerRequested_) {
        ::close(listenFd_);
        listenFd_ = -1;
        closeListenerRequested_ = false;
        changed_.notify_all();
      }
      if (stopping_) break;
      fd = listenFd_;
    }
    // At the cap, new clients wait in the listen queue until a connection ends and wakes this loop; after
    // a failed accept (out of descriptors, say) the loop waits a moment instead of trying again at once.
    const bool full = activeConnections() >= options_.maxConnections;
    const bool listening = fd >= 0 && !full && !backingOff_;
    pollfd polled[2] = {{wakeRead_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int timeout = backingOff_ ? kAcceptBackoffMilliseconds : releaseDue_ ? kReleaseAfterIdleMilliseconds : -1;
    const int ready = ::poll(polled, listening ? 2 : 1, timeout);
    const bool wasBackingOff = backingOff_;
    backingOff_ = false;
    if (ready < 0) continue;  // EINTR: look again
    if (ready == 0 && !wasBackingOff && releaseDue_ && activeConnections() == 0) {
      releaseIdleMemory();
      continue;
    }
    if (polled[0].revents) {
      char drained[64];
      while (::read(wakeRead_, drained, sizeof drained) > 0) {
      }
    }
    if (!listening || !(polled[1].revents & POLLIN)) continue;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!acceptFailing_) log(std::string("cannot accept connections: ") + std::strerror(errno));
        acceptFailing_ = true;
        backingOff_ = true;
      }
      continue;
    }
    acceptFailing_ = false;
    // Answers and handshake messages go out whole at once; waiting to merge them with later bytes only
    // costs the client a delayed acknowledgement per exchange.
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(client);
      break;
    }
    reapLocked();
    Connection& connection = connections_.emplace_back();
    connection.listener_ = this;
    connection.fd_ = client;
    connection.accepted_ = std::chrono::steady_clock::now();
    connection.thread_ = std::thread(&Listener::serveConnection, this, &connection);
    releaseDue_ = true;
  }
  std::lock_guard lock(mutex_);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  closeListenerRequested_ = false;
  serving_ = false;
  changed_.notify_all();
}

// After a burst of clients the threads of ended connections wait to be joined until the next accept, and the
// allocator keeps the freed memory of every thread's arena: an idle sandbox would hold tens of megabytes
// that it no longer uses. Joining them and trimming the heap gives it back.
void Listener::releaseIdleMemory() {
  {
    std::lock_guard lock(mutex_);
    reapLocked();
  }
  ::malloc_trim(0);
  releaseDue_ = false;
}

std::size_t Listener::activeConnections() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return !c.done_; }));
}

// Joins the threads of connections that have ended; they only return after marking themselves done.
void Listener::reapLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done_) {
      it->thread_.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::serveConnection(Connection* connection) {
  // A peer that has gone away must not end the process through SIGPIPE on a TLS write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  serve_(*connection);  // the socket stays open until this thread closes it below
  {
    std::lock_guard lock(mutex_);
    ::close(connection->fd_);
    connection->fd_ = -1;
    connection->done_ = true;
    changed_.notify_all();
  }
  wake();  // a place is free for a client waiting at the cap
}

void Listener::stop(bool graceful) {
  std::lock_guard stopLock(stopMutex_);
  if (stopped_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    draining_ = graceful;
  }
  wake();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Connection> ending;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !serving_; });  // run() on another thread leaves its loop
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    // Wakes every connection thread out of its read or write; each closes its own socket. When draining, a
    // connection in the middle of a request is left to answer it and close by itself.
    for (const Connection& connection : connections_) {
      if (connection.fd_ >= 0 && !(graceful && connection.busy_)) ::shutdown(connection.fd_, SHUT_RDWR);
    }
    // A client that takes its time over the rest of its request or its answer does not hold the stop longer
    // than the drain limit.
    const auto allDone = [&] {
      return std::all_of(connections_.begin(), connections_.end(),
                         [](const Connection& c) { return c.done_; });
    };
    if (graceful && !changed_.wait_for(lock, options_.drainLimit, allDone)) {
      for (const Connection& connection : connections_) {
        if (connection.fd_ >= 0) ::shutdown(connection.fd_, SHUT_RDWR);
      }
    }
    ending.splice(ending.end(), connections_);
  }
  for (Connection& connection : ending) connection.thread_.join();
  stopped_ = true;
}

bool Listener::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void Listener::stopListening() {
  std::unique_lock lock(mutex_);
  if (listenFd_ < 0) return;
  if (!serving_) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  // The accept loop may be polling the socket; it closes it itself, so that the descriptor is never reused
  // under its feet.
  closeListenerRequested_ = true;
  wake();
  changed_.wait(lock, [&] { return listenFd_ < 0; });
}

std::optional<std::string> Listener::startListening() {
  std::lock_guard lock(mutex_);
  return listenLocked();
}

std::uint16_t Listener::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

}  // namespace vexa::sandbox
