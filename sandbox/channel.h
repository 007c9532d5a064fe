#pragma once

// One connection's byte stream, plain or TLS, with a deadline for the request being read.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace vexa::sandbox {

class Channel {
 public:
  // ssl is null for plain HTTP; neither the socket nor the TLS session is owned.
  Channel(int fd, SSL* ssl, std::chrono::milliseconds idleLimit)
      : fd_(fd), ssl_(ssl), idleLimit_(idleLimit) {}

  // A request has this long from now to arrive whole.
  void startWaiting() { deadline_ = std::chrono::steady_clock::now() + idleLimit_; }

  // Bytes read (> 0), or 0 at the end of the stream, on any failure and when the time is up.
  std::size_t read(char* buffer, std::size_t size);
  bool writeAll(std::string_view bytes);
  bool timedOut() const { return timedOut_; }

  // An orderly end: TLS says close_notify, so the peer can tell it from a cut connection.
  void finish();

  // After an error answer the client may still be sending. Closing with unread bytes would reset the
  // connection, and the reset can overtake the answer; so the rest is read and dropped first, for as long as
  // the client keeps sending.
  void lingeringClose();

 private:
  bool readableInTime();

  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds idleLimit_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timedOut_ = false;
};

}  // namespace vexa::sandbox
