#pragma once

// What the request reader takes its bytes from and sends an interim answer to: a connection's channel, or
// bytes in memory when the request path is fuzzed.

#include <cstddef>
#include <string_view>

namespace vexa::sandbox {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // A request is awaited from now.
  virtual void startWaiting() = 0;
  // Bytes read (> 0), or 0 at the end of the stream, on any failure and when the time is up.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  virtual bool writeAll(std::string_view bytes) = 0;
  // Whether the last read ended because the time was up.
  virtual bool timedOut() const = 0;
};

}  // namespace vexa::sandbox
