/*
 * Opens a TCP connection from a list of addresses and moves plain bytes over it, turning system
 * call results into values the caller can tell apart. A finished write marks the peer as awaited,
 * and the next read uses that mark to poll once before it tries the socket. With a deadline, a
 * full or empty socket leads to a wait bounded by that deadline.
 */
#include "cli/pkg/util/socket_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vexa::util::detail {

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
    // Running out of time ends the whole search, because the addresses share one deadline and a
    // later one would have no time left.
    if (!waitFor(socket.get(), POLLOUT, deadline)) return {-1, "no answer within " + limitText(timeLimit)};
    int error = 0;
    socklen_t size = sizeof error;
    // Writable means the attempt has ended, not that it succeeded. A refused connection shows up
    // here as ECONNREFUSED, and the loop moves on to the next address.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) return {socket.release(), {}};
    result.error = systemReason("connect", error);
  }
  return result;
}

// Returns nothing on success, and an empty string with timedOut set when the deadline passed. If
// 10 bytes are given and 6 are taken, the next pass offers the remaining 4.
std::optional<std::string> SocketStream::writeAll(std::string_view bytes, bool& timedOut) {
  while (!bytes.empty()) {
    if (detail::expired(deadline_)) {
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

bool SocketStream::readReady() {
  if (!deadline_ || !awaitingPeer_) return true;
  // Cleared before waiting, so further reads of the same answer try the socket directly.
  awaitingPeer_ = false;
  return waitFor(socket_.get(), POLLIN, deadline_);
}

SocketStream::Sent PlainStream::sendSome(std::string_view bytes) {
  const ssize_t written = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (written > 0) return {static_cast<std::size_t>(written), false, {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, true, {}};
  return {0, false, systemReason("write", errno)};
}

// The size must be above zero: recv() returns 0 for an empty buffer, which would be taken for the
// peer's orderly close.
ReadOutcome PlainStream::read(char* buffer, std::size_t size) {
  for (;;) {
    if (detail::expired(deadline_) || !readReady()) return {ReadEnd::TimedOut, 0, {}};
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

}  // namespace vexa::util::detail
