/*
 * Buffers stream output and writes it to a descriptor, keeping the error number of the first
 * failed write in failure_. Small texts collect in buffer_ until it fills or the stream is
 * flushed; drain and larger texts go through writeAll, which stops for good after a failure.
 * finishOutput flushes both streams before it looks at the failures, because an error may show up
 * just then.
 */
#include "platform/system/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system/files.h"

namespace vexa::system {

DescriptorOutput::DescriptorOutput(int descriptor, std::size_t bufferSize)
    : descriptor_(descriptor), buffer_(bufferSize) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

DescriptorOutput::~DescriptorOutput() { drain(); }

bool DescriptorOutput::writeAll(const char* text, std::size_t count) {
  if (failure_ != 0) return false;
  while (count > 0) {
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    const ssize_t written = ::write(descriptor_, text, count);
    if (written >= 0) {
      text += written;
      count -= static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor left non-blocking by whoever started us: wait until it takes more.
      pollfd ready{descriptor_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
      continue;
    }
    failure_ = errno;
    return false;
  }
  return true;
}

bool DescriptorOutput::drain() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  // setp moves pointers and leaves the bytes alone, so pending must be counted first and the data
  // can still be written after it.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return pending == 0 || writeAll(buffer_.data(), pending);
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type character) {
  if (!drain()) return traits_type::eof();
  // An eof argument asks for a flush without a character to store.
  if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
  *pptr() = traits_type::to_char_type(character);
  pbump(1);
  return character;
}

std::streamsize DescriptorOutput::xsputn(const char* text, std::streamsize count) {
  const auto size = static_cast<std::size_t>(count);
  if (size <= static_cast<std::size_t>(epptr() - pptr())) {
    traits_type::copy(pptr(), text, size);
    pbump(static_cast<int>(count));
    return count;
  }
  // Buffered bytes go out first to keep the order.
  if (!drain() || !writeAll(text, size)) return 0;
  return count;
}

int DescriptorOutput::sync() { return drain() ? 0 : -1; }

int finishOutput(std::ostream& out, DescriptorOutput& outBuffer, std::ostream& err,
                 DescriptorOutput& errBuffer, int status) {
  out.flush();
  err.flush();
  if (outBuffer.failure() != 0) {
    err << "vexactl: cannot write standard output: " << errorReason(outBuffer.failure()) << '\n';
    err.flush();
  }
  // When standard error itself failed there is nowhere left to say so; the status still does.
  return outBuffer.failure() != 0 || errBuffer.failure() != 0 ? 1 : status;
}

}  // namespace vexa::system
