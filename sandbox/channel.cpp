/*
 * Moves one connection's bytes through OpenSSL when it has a session and through plain socket
 * calls otherwise. A read first waits in poll against a deadline that reads never move, so bytes
 * trickling in do not extend it. Failures and the end of the stream both come back as 0, and
 * timedOut() tells an expired deadline apart.
 */
#include "sandbox/channel.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vexa::sandbox {
namespace {

constexpr std::size_t kMaxLingerBytes = 16 * 1024 * 1024;
constexpr int kLingerMilliseconds = 1000;

}  // namespace

std::size_t Channel::read(char* buffer, std::size_t size) {
  // Bytes that OpenSSL has already decrypted no longer show in poll, so waiting for the socket
  // here could run into the deadline with data at hand.
  if (!(ssl_ && SSL_pending(ssl_) > 0) && !readableInTime()) return 0;
  if (ssl_) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return got;
    // OpenSSL's error queue is per thread; a leftover entry could distort how a later call's
    // result is judged.
    ERR_clear_error();
    return 0;
  }
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

bool Channel::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t sent = 0;
    if (ssl_) {
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent) != 1) {
        ERR_clear_error();
        return false;
      }
    } else {
      // Without MSG_NOSIGNAL, writing to a closed peer raises SIGPIPE, which by default ends the
      // process.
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

void Channel::finish() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

void Channel::lingeringClose() {
  finish();
  ::shutdown(fd_, SHUT_WR);
  char sink[16 * 1024];
  std::size_t drained = 0;
  pollfd readable{fd_, POLLIN, 0};
  while (drained < kMaxLingerBytes) {
    // The second limits each wait for more data, not the whole drain, which kMaxLingerBytes
    // bounds.
    if (::poll(&readable, 1, kLingerMilliseconds) <= 0) break;
    const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

bool Channel::readableInTime() {
  for (;;) {
    // Rounded up, so 0.4 ms left still counts as 1 ms and not as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd_, POLLIN, 0};
    // The cap keeps a far deadline within poll's int; the loop then works out the remaining time
    // again.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  timedOut_ = true;
  return false;
}

}  // namespace vexa::sandbox
