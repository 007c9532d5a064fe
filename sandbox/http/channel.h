#pragma once

// One connection's byte stream, plain or TLS, on a non-blocking socket whose every wait is bounded: the
// handshake and the first request share the deadline that began at accept, each later request gets the idle
// limit afresh, and each answer as long again to be taken. A client that drips bytes cannot hold its slot.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/http/byte_source.h"

namespace vexa::sandbox {

class Channel final : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  // The socket is made non-blocking but not owned. deadline: when the handshake and the first request must
  // be in whole.
  Channel(int fd, Clock::time_point deadline, std::chrono::milliseconds idleLimit);

  // The TLS handshake on the socket, by the deadline; the reason when it failed. The session is not owned.
  std::optional<std::string> handshake(SSL* ssl);

  // A request is awaited: the first one keeps the connection's deadline, each later one has the idle limit
  // from now.
  void startWaiting() override;

  // Bytes read (> 0), or 0 at the end of the stream, on any failure and when the time is up.
  std::size_t read(char* buffer, std::size_t size) override;
  bool writeAll(std::string_view bytes) override;
  bool timedOut() const override { return timedOut_; }

  // An orderly end: TLS says close_notify, so the peer can tell it from a cut connection.
  void finish();

  // After an error answer the client may still be sending. Closing with unread bytes would reset the
  // connection, and the reset can overtake the answer; so the rest is read and dropped first, for a bounded
  // time and number of bytes.
  void lingeringClose();

 private:
  // Waits until the socket is ready for the events; false when the deadline passed first or polling failed.
  bool ready(short events, Clock::time_point deadline);
  // Whether to wait and go on after an OpenSSL call that returned rc.
  bool retryAfter(SSL* ssl, int rc, Clock::time_point deadline);

  int fd_;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds idleLimit_;
  Clock::time_point deadline_;
  bool firstRequest_ = true;
  bool timedOut_ = false;
};

}  // namespace vexa::sandbox
