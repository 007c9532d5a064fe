#pragma once

// The bytes of a connection, plain or through TLS: what sending a request and reading an answer need, and a
// seam for feeding the exchange bytes from memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::util::detail {

enum class ReadEnd { Data, Closed, Cut, TimedOut, Failed };

struct ReadOutcome {
  ReadEnd end = ReadEnd::Data;
  std::size_t size = 0;
  std::string reason;  // for Failed
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Empty on success, otherwise the reason; timedOut says whether the deadline ended it.
  virtual std::optional<std::string> writeAll(std::string_view bytes, bool& timedOut) = 0;
  virtual ReadOutcome read(char* buffer, std::size_t size) = 0;
  // Whether the call's time is up; a stream without a deadline never expires.
  virtual bool expired() const { return false; }
};

}  // namespace vexa::util::detail
