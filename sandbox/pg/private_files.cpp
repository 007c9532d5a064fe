#include "sandbox/pg/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/system/files.h"

namespace vexa::sandbox {
namespace {

std::optional<std::string> own(int fd, const std::string& path, const std::optional<RunAs>& owner,
                               unsigned mode) {
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return "chown " + path + " to " + owner->name + ": " + system::errorReason(errno);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return "chmod " + path + ": " + system::errorReason(errno);
  return std::nullopt;
}

// Writes all of contents, going on after short writes and interruptions.
std::optional<std::string> writeWhole(int fd, const std::string& path, std::string_view contents) {
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "write " + path + ": " + system::errorReason(errno);
    written += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> makePrivateDirectory(const std::string& path, const std::optional<RunAs>& owner,
                                                unsigned mode) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return "mkdir " + path + ": " + error.message();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + system::errorReason(errno);
  auto failure = own(fd, path, owner, mode);
  ::close(fd);
  return failure;
}

std::optional<std::string> writePrivateFile(const std::string& path, std::string_view contents,
                                            const std::optional<RunAs>& owner) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "create " + path + ": " + system::errorReason(errno);
  auto failure = own(fd, path, owner, 0600);
  if (!failure) failure = writeWhole(fd, path, contents);
  ::close(fd);
  if (failure) ::unlink(path.c_str());
  return failure;
}

std::optional<std::string> appendToFile(const std::string& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + system::errorReason(errno);
  const std::optional<std::string> failure = writeWhole(fd, path, contents);
  ::close(fd);
  return failure;
}

std::optional<std::string> removeTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return "remove " + path + ": " + error.message();
  return std::nullopt;
}

std::string passfileLine(std::string_view host, int port, std::string_view user, std::string_view password) {
  auto escape = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  return escape(host) + ":" + std::to_string(port) + ":*:" + escape(user) + ":" + escape(password) + "\n";
}

}  // namespace vexa::sandbox
