#include "platform/system/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vexa::system {
std::string errorReason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::variant<std::string, FileError> readWholeFile(const std::string& path,
                                                   const std::filesystem::path& workingDirectory) {
  const std::filesystem::path given(path);
  const std::filesystem::path full = given.is_absolute() || path.empty() ? given : workingDirectory / given;
  const int descriptor = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return FileError{"open " + path + ": " + errorReason(errno)};
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(descriptor);
      return FileError{"read " + path + ": " + errorReason(error)};
    }
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  return contents;
}

}  // namespace vexa::system
