/*
 * Turns an absolute deadline into poll() timeouts, words the reasons for failed calls and closes
 * socket handles. Because waitFor works out the remaining time anew on each pass, a signal that
 * interrupts poll() does not lengthen the wait.
 */
#include "cli/pkg/util/deadline.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexa::util::detail {
namespace {

// How long poll() may wait: forever without a deadline, never less than nothing.
int pollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  // Rounded up: with 0.4 ms left, truncation would give 0 and waitFor could report a timeout
  // before the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

bool expired(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

bool waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) return true;
    // A past deadline gives a timeout of 0, so a socket that is already ready still returns true
    // above; expired() is the check of the clock itself.
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the next read or write report it
  }
}

std::string systemReason(std::string_view action, int error) {
  return std::string(action) + ": " + std::strerror(error);
}

std::string limitText(std::chrono::milliseconds timeLimit) {
  if (timeLimit.count() % 1000 == 0) return std::to_string(timeLimit.count() / 1000) + "s";
  return std::to_string(timeLimit.count()) + "ms";
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vexa::util::detail
