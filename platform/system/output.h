#pragma once

// Standard output and standard error as streams that remember why a write failed (a full disk, a closed
// descriptor), so that a run whose output was lost ends with a status that says so instead of 0.

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <vector>

namespace vexa::system {

class DescriptorOutput final : public std::streambuf {
 public:
  explicit DescriptorOutput(int descriptor, std::size_t bufferSize = 8192);
  ~DescriptorOutput() override;
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;

  // The error number of the first write that failed; 0 while every write succeeded. After a failure the
  // rest of the output is dropped.
  int failure() const { return failure_; }

 protected:
  int_type overflow(int_type character) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  bool writeAll(const char* text, std::size_t count);
  bool drain();

  int descriptor_;
  std::vector<char> buffer_;
  int failure_ = 0;
};

// Flushes both streams; when a write failed, the status becomes 1 and a failure of standard output is named
// in one line on standard error. The status is returned unchanged when all output was written.
int finishOutput(std::ostream& out, DescriptorOutput& outBuffer, std::ostream& err,
                 DescriptorOutput& errBuffer, int status);

}  // namespace vexa::system
