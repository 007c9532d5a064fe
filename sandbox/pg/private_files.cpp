#include "sandbox/pg/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/files.h"
#include "sandbox/pg/tree_files.h"

namespace vexa::sandbox {
namespace {

std::optional<std::string> own(int fd, const std::string& path, const std::optional<RunAs>& owner,
                               unsigned mode) {
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return "chown " + path + " to " + owner->name + ": " + system::errorReason(errno);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    return "chmod " + path + ": " + system::errorReason(errno);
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
  FileHandle parent;
  std::string name;
  if (auto failure = openTreeParent(path, parent, name, true)) return "mkdir " + path + ": " + *failure;
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return "mkdir " + path + ": " + system::errorReason(errno);
  }
  // An existing directory is taken over through a descriptor opened without following a link.
  FileHandle dir;
  if (auto failure = openTreeDirectory(path, dir)) return "mkdir " + path + ": " + *failure;
  return own(dir.get(), path, owner, mode);
}

std::optional<std::string> writePrivateFile(const std::string& path, std::string_view contents,
                                            const std::optional<RunAs>& owner) {
  FileHandle parent;
  std::string name;
  if (auto failure = openTreeParent(path, parent, name)) return "create " + path + ": " + *failure;
  // The old name goes, whatever it was (a link is removed, not followed); O_EXCL then makes a new file.
  ::unlinkat(parent.get(), name.c_str(), 0);
  FileHandle file(
      ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return "create " + path + ": " + system::errorReason(errno);
  auto failure = own(file.get(), path, owner, 0600);
  if (!failure) failure = writeWhole(file.get(), path, contents);
  if (failure) ::unlinkat(parent.get(), name.c_str(), 0);
  return failure;
}

std::optional<std::string> appendToFile(const std::string& path, std::string_view contents) {
  FileHandle parent;
  std::string name;
  if (auto failure = openTreeParent(path, parent, name)) return "open " + path + ": " + *failure;
  FileHandle file(
      ::openat(parent.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return "open " + path + ": it is a symbolic link, which is not followed";
    return "open " + path + ": " + system::errorReason(errno);
  }
  // A FIFO or device planted under the name is refused, and so is a second name of another file: a hard
  // link would have the sandbox append to a file the servers' user does not own.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return "stat " + path + ": " + system::errorReason(errno);
  if (!S_ISREG(info.st_mode)) return "open " + path + ": not a regular file";
  if (info.st_nlink != 1) return "open " + path + ": the file has other hard links, so it is not written";
  return writeWhole(file.get(), path, contents);
}

std::optional<std::string> removeTree(const std::string& path) { return removeTreeAt(path); }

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
