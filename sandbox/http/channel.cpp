/*
 * Moves bytes over a non-blocking socket by trying each operation first and polling only when it
 * would block. A successful handshake sets the session pointer, which switches reads and writes
 * from plain socket calls to OpenSSL. Handshake and reads share the member deadline, while writing
 * and closing compute their own. All waits end in one poll helper, which records an expired
 * deadline in a flag that is never cleared.
 */
#include "sandbox/http/channel.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "sandbox/http/tls_context.h"

namespace vexa::sandbox {
namespace {

constexpr std::size_t kMaxLingerBytes = 16 * 1024 * 1024;
// A lingering close ends after this long in all, or once the client pauses for the gap.
constexpr std::chrono::milliseconds kLingerLimit{2000};
constexpr std::chrono::milliseconds kLingerGap{1000};

}  // namespace

Channel::Channel(int fd, Clock::time_point deadline, std::chrono::milliseconds idleLimit)
    : fd_(fd), idleLimit_(idleLimit), deadline_(deadline) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

std::optional<std::string> Channel::handshake(SSL* ssl) {
  // The session is stored only after success, so finish() does nothing after a failed handshake.
  if (SSL_set_fd(ssl, fd_) != 1) return opensslReason();
  for (;;) {
    const int rc = SSL_accept(ssl);
    if (rc == 1) break;
    if (!retryAfter(ssl, rc, deadline_)) {
      if (timedOut_) {
        ERR_clear_error();
        return std::string("not finished within the idle time-out");
      }
      return opensslReason();
    }
  }
  ssl_ = ssl;
  return std::nullopt;
}

void Channel::startWaiting() {
  // The flag is true just once, leaving the constructor's deadline in place; with a 30 s limit, a
  // later call at 50 s sets it to 80 s.
  if (!std::exchange(firstRequest_, false)) deadline_ = Clock::now() + idleLimit_;
}

std::size_t Channel::read(char* buffer, std::size_t size) {
  for (;;) {
    // Checked before every attempt, because a client whose bytes are always ready would never
    // reach the deadline test in ready().
    if (Clock::now() >= deadline_) {
      timedOut_ = true;
      return 0;
    }
    if (ssl_) {
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl_, buffer, size, &got);
      if (rc == 1) return got;
      if (!retryAfter(ssl_, rc, deadline_)) {
        ERR_clear_error();
        return 0;
      }
      continue;
    }
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(POLLIN, deadline_)) return 0;
  }
}

bool Channel::writeAll(std::string_view bytes) {
  // A client that does not take its answer is held no longer than one that does not send its request.
  const Clock::time_point deadline = Clock::now() + idleLimit_;
  while (!bytes.empty()) {
    std::size_t sent = 0;
    if (ssl_) {
      // After a wait the loop repeats the call with the same pointer and length, as OpenSSL
      // requires of a retried write.
      const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent);
      if (rc != 1) {
        if (!retryAfter(ssl_, rc, deadline)) {
          ERR_clear_error();
          return false;
        }
        continue;
      }
    } else {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(POLLOUT, deadline)) return false;
        continue;
      }
      sent = static_cast<std::size_t>(n);
    }
    // A partial send keeps the rest for the next round: 10 of 25 bytes sent leaves 15.
    bytes.remove_prefix(sent);
  }
  return true;
}

void Channel::finish() {
  if (!ssl_) return;
  const Clock::time_point deadline = Clock::now() + idleLimit_;
  for (;;) {
    const int rc = SSL_shutdown(ssl_);
    // 0: our close_notify is out; the client's is not awaited.
    if (rc >= 0 || !retryAfter(ssl_, rc, deadline)) break;
  }
  ERR_clear_error();
}

void Channel::lingeringClose() {
  // close_notify must go out before the write side is shut.
  finish();
  ::shutdown(fd_, SHUT_WR);
  const Clock::time_point end = Clock::now() + kLingerLimit;
  char sink[16 * 1024];
  std::size_t drained = 0;
  while (drained < kMaxLingerBytes) {
    // The nearer limit wins: 1.5 s in, the gap would run to 2.5 s, but the wait ends at 2 s.
    if (!ready(POLLIN, std::min(end, Clock::now() + kLingerGap))) break;
    const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

bool Channel::retryAfter(SSL* ssl, int rc, Clock::time_point deadline) {
  // Only a wish to wait is taken from the queue here: a failure's reason stays for the caller.
  switch (SSL_get_error(ssl, rc)) {
    // The direction comes from OpenSSL, not from the caller, since a TLS read may need to write
    // first and vice versa.
    case SSL_ERROR_WANT_READ:
      return ready(POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return ready(POLLOUT, deadline);
    default:
      return false;
  }
}

bool Channel::ready(short events, Clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a remaining 0.4 ms from counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd polled{fd_, events, 0};
    // Long waits are split, so 150 s polls for 60, 60 and 30 s.
    const int n = ::poll(&polled, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  timedOut_ = true;
  return false;
}

}  // namespace vexa::sandbox
