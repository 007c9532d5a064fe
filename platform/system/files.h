#pragma once

// Reading whole files the way error messages should tell about it: "open PATH: reason" or "read PATH:
// reason", with PATH as the user gave it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace vexa::system {

struct FileError {
  std::string text;
};

// An open file descriptor, closed when the object goes (a failure to close is of no interest to a reader).
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }

 private:
  int descriptor_;
};

// Far above any real settings file, manifest or PEM file; it keeps an endless device or pipe (/dev/zero, a
// generator) from growing memory until the process dies.
inline constexpr std::size_t kReadLimit = std::size_t{64} << 20;

// The system's reason for an error number, as error texts show it: "no such file or directory".
std::string errorReason(int error);

// A relative path is taken relative to the working directory. More than `limit` bytes is the error
// "read PATH: larger than 64 MiB" (the limit in MiB, KiB or bytes).
std::variant<std::string, FileError> readWholeFile(const std::string& path,
                                                   const std::filesystem::path& workingDirectory,
                                                   std::size_t limit = kReadLimit);

}  // namespace vexa::system
