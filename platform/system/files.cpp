#include "platform/system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vexa::system {
namespace {

std::string sizeText(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (std::size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Descriptor::~Descriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::string errorReason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::variant<std::string, FileError> readWholeFile(const std::string& path,
                                                   const std::filesystem::path& workingDirectory,
                                                   std::size_t limit) {
  const std::filesystem::path given(path);
  const std::filesystem::path full = given.is_absolute() || path.empty() ? given : workingDirectory / given;
  const Descriptor file(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return FileError{"open " + path + ": " + errorReason(errno)};
  const int descriptor = file.get();
  const FileError tooLarge{"read " + path + ": larger than " + sizeText(limit)};

  // A regular file says its size up front: a huge one is refused before anything is read. Devices, pipes and
  // files under /proc say nothing useful, so the limit is also kept while reading.
  std::string contents;
  struct stat status {};
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    if (static_cast<std::size_t>(status.st_size) > limit) return tooLarge;
    contents.reserve(static_cast<std::size_t>(status.st_size) + 1);
  }
  char buffer[65536];
  for (;;) {
    const std::size_t room = limit + 1 - contents.size();  // one byte past the limit shows it was passed
    const ssize_t got = ::read(descriptor, buffer, std::min(sizeof buffer, room));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileError{"read " + path + ": " + errorReason(errno)};
    }
    const auto count = static_cast<std::size_t>(got);
    if (contents.size() + count > limit) return tooLarge;
    // Growth stops at the limit, so the buffer never holds much more than the limit allows.
    if (contents.capacity() < contents.size() + count) {
      contents.reserve(std::min(std::max(contents.capacity() * 2, contents.size() + count), limit));
    }
    contents.append(buffer, count);
  }
  return contents;
}

}  // namespace vexa::system
