#include "sandbox/pg/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/system/files.h"

namespace vexa::sandbox {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A directory passed through, or only named relative to: like the search right a path needs, O_PATH asks
// no read right, so a sandbox not running as root passes directories it may only enter.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than any data directory; a tree deeper still is refused rather than run out of descriptors.
constexpr int kMaxDepth = 128;
// A directory changing under a removal is looked at again this often before the removal gives up.
constexpr int kRemoveAttempts = 4;

// A failure with the error number that caused it, so that callers can take a missing name as no failure.
struct Failure {
  int error = 0;
  std::string text;
};

Failure failure(int error, const std::string& what, const std::string& path) {
  return {error, what + " " + path + ": " + system::errorReason(error)};
}

// Why openat(O_NOFOLLOW|O_DIRECTORY) of `name` failed with `error`: a link or another non-directory is said
// so plainly.
Failure openFailure(int parent, const std::string& name, const std::string& shown, int error) {
  struct stat info {};
  if ((error == ELOOP || error == ENOTDIR) &&
      ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return {ELOOP, shown + " is a symbolic link, which is not followed"};
    if (!S_ISDIR(info.st_mode)) return {ENOTDIR, shown + " is not a directory"};
  }
  return failure(error, "open", shown);
}

// The components of an absolute path (a relative one is taken from the working directory); ".." is refused:
// it would climb out of a directory reached through the chain.
std::optional<Failure> splitPath(const std::string& path, std::vector<std::string>& parts) {
  std::error_code error;
  const std::string whole = std::filesystem::absolute(path, error).string();
  if (error) return Failure{error.value(), path + ": " + error.message()};
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(start, end - start);
    if (part == "..") return Failure{EINVAL, path + ": a path holding \"..\" is not taken"};
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return std::nullopt;
}

// Opens the directories of `parts` from "/" in turn, each without following a link; the last one for
// reading (listing, a change of owner or mode) when `readable`.
std::optional<Failure> walk(const std::vector<std::string>& parts, std::size_t count, FileHandle& out,
                            bool create, bool readable = false) {
  FileHandle current(::open("/", readable && count == 0 ? kDirectoryFlags : kPassFlags));
  if (!current) return failure(errno, "open", "/");
  std::string shown;
  for (std::size_t i = 0; i < count; ++i) {
    shown += "/" + parts[i];
    const int flags = readable && i + 1 == count ? kDirectoryFlags : kPassFlags;
    int fd = ::openat(current.get(), parts[i].c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        return failure(errno, "mkdir", shown);
      }
      fd = ::openat(current.get(), parts[i].c_str(), flags);
    }
    if (fd < 0) return openFailure(current.get(), parts[i], shown, errno);
    current = FileHandle(fd);
  }
  out = std::move(current);
  return std::nullopt;
}

std::optional<Failure> parentOf(const std::string& path, FileHandle& parent, std::string& name, bool create) {
  std::vector<std::string> parts;
  if (auto refused = splitPath(path, parts)) return refused;
  if (parts.empty()) return Failure{EINVAL, "\"/\" is no name in the tree"};
  name = parts.back();
  return walk(parts, parts.size() - 1, parent, create);
}

std::optional<std::string> text(std::optional<Failure> failed) {
  if (!failed) return std::nullopt;
  return std::move(failed->text);
}

EntryType typeOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

// The names in an open directory, read from a duplicate so that `dir` stays usable.
std::optional<Failure> namesIn(int dir, const std::string& shown, std::vector<TreeEntry>& entries) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return failure(errno, "list", shown);
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    const int error = errno;
    ::close(copy);
    return failure(error, "list", shown);
  }
  ::rewinddir(listing);
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) entries.push_back({name, EntryType::Other});
      errno = 0;
      continue;
    }
    entries.push_back(
        {name, typeOf(info.st_mode), static_cast<std::int64_t>(info.st_size),
         static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000});
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return failure(error, "list", shown);
  return std::nullopt;
}

std::optional<Failure> removeEntry(int parent, const std::string& name, const std::string& shown, int depth);

std::optional<Failure> emptyDirectory(int dir, const std::string& shown, int depth) {
  if (depth > kMaxDepth) return Failure{ELOOP, "remove " + shown + ": the tree is too deep"};
  std::vector<TreeEntry> entries;
  if (auto failed = namesIn(dir, shown, entries)) return failed;
  for (const TreeEntry& entry : entries) {
    if (auto failed = removeEntry(dir, entry.name, shown + "/" + entry.name, depth + 1)) return failed;
  }
  return std::nullopt;
}

// Removes `name` under `parent`: a directory is opened without following a link, emptied and removed;
// anything else (a link too) is unlinked. What changes in between is looked at again.
std::optional<Failure> removeEntry(int parent, const std::string& name, const std::string& shown, int depth) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return failure(errno, "remove", shown);
    }
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
      const int error = errno;
      // A directory by now (Linux says EISDIR, POSIX allows EPERM) is looked at again; anything else fails.
      struct stat now {};
      const bool becameDirectory = (error == EISDIR || error == EPERM) &&
                                   ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISDIR(now.st_mode);
      if (becameDirectory) continue;
      return failure(error, "remove", shown);
    }
    FileHandle dir(::openat(parent, name.c_str(), kDirectoryFlags));
    if (!dir) {
      if (errno == ENOENT) return std::nullopt;
      if (errno == ELOOP || errno == ENOTDIR) continue;  // swapped for a link or a file: looked at again
      return failure(errno, "remove", shown);
    }
    if (auto failed = emptyDirectory(dir.get(), shown, depth)) return failed;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
    if (errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return failure(errno, "remove", shown);
  }
  return Failure{EAGAIN, "remove " + shown + ": it kept changing while it was being removed"};
}

std::int64_t sizeUnder(int dir, int depth) {
  if (depth > kMaxDepth) return 0;
  std::vector<TreeEntry> entries;
  if (namesIn(dir, "", entries)) return 0;
  std::int64_t total = 0;
  for (const TreeEntry& entry : entries) {
    if (entry.type == EntryType::Directory) {
      FileHandle sub(::openat(dir, entry.name.c_str(), kDirectoryFlags));
      if (sub) total += sizeUnder(sub.get(), depth + 1);
    } else if (entry.type == EntryType::Regular) {
      struct stat info {};
      if (::fstatat(dir, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        total += info.st_size;
      }
    }
  }
  return total;
}

}  // namespace

std::optional<std::string> openTreeDirectory(const std::string& path, FileHandle& out, bool create) {
  std::vector<std::string> parts;
  if (auto refused = splitPath(path, parts)) return text(refused);
  return text(walk(parts, parts.size(), out, create, true));
}

std::optional<std::string> openTreeParent(const std::string& path, FileHandle& parent, std::string& name,
                                          bool create) {
  return text(parentOf(path, parent, name, create));
}

std::optional<std::string> entryType(const std::string& path, EntryType& type) {
  FileHandle parent;
  std::string name;
  if (auto failed = parentOf(path, parent, name, false)) {
    if (failed->error != ENOENT) return std::move(failed->text);
    type = EntryType::Missing;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failure(errno, "stat", path).text;
    type = EntryType::Missing;
    return std::nullopt;
  }
  type = typeOf(info.st_mode);
  return std::nullopt;
}

bool isRegularFile(const std::string& path) {
  EntryType type = EntryType::Missing;
  return !entryType(path, type) && type == EntryType::Regular;
}

std::optional<std::string> fileSize(const std::string& path, std::int64_t& size) {
  FileHandle parent;
  std::string name;
  if (auto failed = parentOf(path, parent, name, false)) return std::move(failed->text);
  struct stat info {};
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure(errno, "stat", path).text;
  }
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  size = info.st_size;
  return std::nullopt;
}

std::optional<std::string> listDirectory(const std::string& path, std::vector<TreeEntry>& entries) {
  FileHandle dir;
  if (auto failed = openTreeDirectory(path, dir)) return failed;
  return text(namesIn(dir.get(), path, entries));
}

std::optional<std::string> openRegularFile(const std::string& path, FileHandle& out) {
  FileHandle parent;
  std::string name;
  if (auto failed = parentOf(path, parent, name, false)) return std::move(failed->text);
  // O_NONBLOCK: a FIFO planted under the name does not hold the sandbox; it is refused below.
  FileHandle file(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return path + " is a symbolic link, which is not followed";
    return failure(errno, "open", path).text;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(errno, "stat", path).text;
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  out = std::move(file);
  return std::nullopt;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit, std::string& contents) {
  FileHandle file;
  if (auto failure = openRegularFile(path, file)) return failure;
  contents.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno, "read", path).text;
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    if (contents.size() > limit) return "read " + path + ": larger than " + std::to_string(limit) + " bytes";
  }
  return std::nullopt;
}

std::optional<std::string> removeFile(const std::string& path) {
  FileHandle parent;
  std::string name;
  if (auto failed = parentOf(path, parent, name, false)) {
    if (failed->error == ENOENT) return std::nullopt;
    return "remove " + path + ": " + failed->text;
  }
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
  return failure(errno, "remove", path).text;
}

std::optional<std::string> removeTreeAt(const std::string& path) {
  FileHandle parent;
  std::string name;
  if (auto failed = parentOf(path, parent, name, false)) {
    if (failed->error == ENOENT) return std::nullopt;
    return "remove " + path + ": " + failed->text;
  }
  return text(removeEntry(parent.get(), name, path, 0));
}

std::optional<std::string> renameInTree(const std::string& from, const std::string& to) {
  FileHandle fromParent;
  FileHandle toParent;
  std::string fromName;
  std::string toName;
  if (auto failed = parentOf(from, fromParent, fromName, false)) return "rename " + failed->text;
  if (auto failed = parentOf(to, toParent, toName, false)) return "rename " + failed->text;
  if (::renameat(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str()) != 0) {
    const int error = errno;
    return "rename " + from + " to " + to + ": " + system::errorReason(error);
  }
  return std::nullopt;
}

std::int64_t treeSize(const std::string& path) {
  FileHandle dir;
  if (openTreeDirectory(path, dir)) return 0;
  return sizeUnder(dir.get(), 0);
}

}  // namespace vexa::sandbox
