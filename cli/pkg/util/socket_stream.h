#pragma once

// A TCP connection to the first address that accepts, and the plain byte stream over it. Without a deadline
// the socket blocks; with one it does not, and every read and write looks at the clock first, so that a peer
// that never stops talking cannot keep the call alive past its limit.

#include <netdb.h>

#include <chrono>
#include <string>

#include "cli/pkg/util/byte_stream.h"
#include "cli/pkg/util/deadline.h"

namespace vexa::util::detail {

// A connected TCP socket (non-blocking with a deadline, TCP_NODELAY), or the reason none could be had.
struct Connected {
  int fd = -1;
  std::string error;
};

// Tries each address in turn and keeps the first that accepts; the reason is the last one's.
Connected connectFirst(const addrinfo* addresses, Deadline deadline, std::chrono::milliseconds timeLimit);

// What the plain and the TLS stream share: the socket, the deadline and the write loop.
class SocketStream : public Stream {
 public:
  SocketStream(int fd, Deadline deadline) : socket_(fd), deadline_(deadline) {}

  std::optional<std::string> writeAll(std::string_view bytes, bool& timedOut) final;
  bool expired() const final { return detail::expired(deadline_); }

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
  bool readReady();

  Socket socket_;
  Deadline deadline_;
  bool awaitingPeer_ = false;
};

class PlainStream final : public SocketStream {
 public:
  using SocketStream::SocketStream;
  ReadOutcome read(char* buffer, std::size_t size) override;

 private:
  Sent sendSome(std::string_view bytes) override;
};

}  // namespace vexa::util::detail
