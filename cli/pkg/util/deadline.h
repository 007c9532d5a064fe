#pragma once

// Waiting on a socket against the end of a call, and the socket handle itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::util::detail {

// The end of a call with a time limit; none without one.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

bool expired(const Deadline& deadline);

// Waits until the socket is ready for the events; false when the deadline passed first.
bool waitFor(int fd, short events, const Deadline& deadline);

// "action: strerror(error)".
std::string systemReason(std::string_view action, int error);

// "30s" for whole seconds, otherwise "1500ms".
std::string limitText(std::chrono::milliseconds timeLimit);

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace vexa::util::detail
