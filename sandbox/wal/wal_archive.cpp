/*
 * Moves single files between a path and an archive directory, as two separate paths through shared
 * copy and check helpers. Both begin by checking the name, then open the archive directory once
 * and reach its entries relative to that descriptor. Archiving then either compares with an entry
 * that is already there or copies, flushes and links a new one; restoring streams the entry to the
 * target. Helpers report by std::optional<std::string>, where nullopt means success and a text is
 * the reason. Processes share no state but the directory itself, where linkat decides which of
 * several copies wins.
 */
#include "sandbox/wal/wal_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

namespace vexa::sandbox::wal {
namespace {

// No WAL name can begin with a dot, since isWalFileName wants hex digits first, so a temporary is
// never taken for an archived file.
constexpr std::string_view kTemporaryPrefix = ".incoming-";

// Owns one descriptor and closes it on each early return. Copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and tells whether the close found a late write error (NFS, quotas).
  bool close() {
    // The member is emptied before the close, so the destructor cannot close the number again
    // after it may have been given to another file. A second call finds -1 and returns true.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string reasonOf(int error) { return std::generic_category().message(error); }

// True for an empty text as well; isWalFileName checks the length before it relies on this.
bool hexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// A write may take only part of the data, so pointer and size advance by what was taken and the
// loop goes on. A signal before any byte was written just repeats the call; a result of 0 ends it,
// as it could otherwise repeat forever.
std::optional<std::string> writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reasonOf(errno);
    if (n == 0) return std::string("nothing written");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Reads up to size bytes, fewer only at the end of the file; -1 on an error (errno).
ssize_t readFull(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Goes from the current offset of `from` to its end, in pieces of 65536 bytes: 100003 bytes are
// read as 65536, 34467 and then 0, which ends the copy. The source stays positioned at its end,
// which matters to sameContent.
std::optional<std::string> copyAll(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = readFull(from, buffer.data(), buffer.size());
    if (n < 0) return "read: " + reasonOf(errno);
    if (n == 0) return std::nullopt;
    if (auto failure = writeAll(to, buffer.data(), static_cast<std::size_t>(n))) return "write: " + *failure;
  }
}

// Whether the two files hold the same bytes; the reason in `reason` when they cannot be read.
std::optional<bool> sameContent(int a, int b, std::string& reason) {
  struct stat sa {
  }, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) {
    reason = reasonOf(errno);
    return std::nullopt;
  }
  // A cheap way out before reading: files of different sizes cannot be equal.
  if (sa.st_size != sb.st_size) return false;
  // Needed after a lost race in archiveFile, where copyAll has already read the source to its end;
  // without the rewind the comparison would start there.
  if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0) {
    reason = reasonOf(errno);
    return std::nullopt;
  }
  std::vector<char> left(1 << 16), right(1 << 16);
  for (;;) {
    const ssize_t n = readFull(a, left.data(), left.size());
    // When the first read failed the second is skipped, so that errno still holds the first error
    // for the message.
    const ssize_t m = n < 0 ? -1 : readFull(b, right.data(), right.size());
    if (n < 0 || m < 0) {
      reason = "read: " + reasonOf(errno);
      return std::nullopt;
    }
    // readFull comes back short only at the end of a file, so equal files give equal counts in
    // each round. Different counts mean that a size changed after fstat, and the test also keeps
    // std::equal within the bytes just read from both.
    if (n != m || !std::equal(left.begin(), left.begin() + n, right.begin())) return false;
    if (n == 0) return true;
  }
}

// Accepted names hold only hex digits, dots and fixed suffixes, never a slash, so joining one to
// the directory cannot lead out of it.
std::optional<std::string> checkName(std::string_view name) {
  if (isWalFileName(name)) return std::nullopt;
  return "'" + std::string(name) + "' is not the name of a WAL file; nothing was archived or restored";
}

// An archived file of the name that is already there: success when it holds what the source holds.
std::optional<std::string> compareExisting(int dir, const std::string& archiveDir, std::string_view name,
                                           int source) {
  const std::string shown = archiveDir + "/" + std::string(name);
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular file
  // check below then refuses it. O_NOFOLLOW makes a symbolic link fail here.
  Fd existing(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!existing.ok()) return "open " + shown + ": " + reasonOf(errno);
  struct stat info {};
  if (::fstat(existing.get(), &info) != 0 || !S_ISREG(info.st_mode)) return shown + " is not a regular file";
  std::string reason;
  const auto same = sameContent(existing.get(), source, reason);
  if (!same) return "comparing with " + shown + ": " + reason;
  if (!*same) {
    return shown +
           " exists with other content: not replaced (the archive may hold WAL of another server or "
           "system)";
  }
  // Archived before, maybe without the flush of a copy cut short by a crash: made durable now.
  if (::fsync(existing.get()) != 0 || ::fsync(dir) != 0) return "fsync " + shown + ": " + reasonOf(errno);
  return std::nullopt;
}

// Temporary copies of `target` left by an archive program that was killed (its server crashed or was fenced):
// those of a process that no longer exists go. A living one's is its own business.
void removeStaleTemporaries(int dir, const std::string& target) {
  // Opens the directory anew rather than duplicating `dir`, because the stream takes ownership of
  // its descriptor and moves its read position. Cleaning up is best effort: a failure here does
  // not stop the archiving.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* entries = ::fdopendir(fd);
  if (!entries) {
    ::close(fd);
    return;
  }
  const std::string prefix = std::string(kTemporaryPrefix) + target + ".";
  // Names are gathered first and removed after the scan, so the directory does not change under
  // readdir.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The rest of the name must be a positive number and nothing else. With target X, the entry
    // ".incoming-X.partial.12" shares the prefix but leaves "partial.12", so the temporary of
    // another WAL file is passed over.
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // Signal 0 only asks whether the process exists. Just ESRCH counts as gone; EPERM means it
    // lives under another user, and its file stays.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  for (const std::string& name : stale) ::unlinkat(::dirfd(entries), name.c_str(), 0);
  ::closedir(entries);
}

}  // namespace

// The four forms have the distinct lengths 24, 32, 16 and 40, so the length picks the one form to
// check, and each substr stays within the text.
bool isWalFileName(std::string_view name) {
  if (name.size() == 24) return hexDigits(name);
  if (name.size() == 24 + 8 && name.substr(24) == ".partial") return hexDigits(name.substr(0, 24));
  if (name.size() == 8 + 8 && name.substr(8) == ".history") return hexDigits(name.substr(0, 8));
  // 40 characters: hex digits at 0 to 23, a dot at 24, hex digits at 25 to 32 and ".backup" from
  // 33.
  if (name.size() == 24 + 1 + 8 + 7 && name[24] == '.' && name.substr(33) == ".backup") {
    return hexDigits(name.substr(0, 24)) && hexDigits(name.substr(25, 8));
  }
  return false;
}

bool isTemporaryName(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

std::optional<std::string> archiveFile(const std::string& source, const std::string& archiveDir,
                                       std::string_view name) {
  if (auto refused = checkName(name)) return refused;
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return "open " + source + ": " + reasonOf(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return source + " is not a regular file";
  Fd dir(::open(archiveDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return "open the archive " + archiveDir + ": " + reasonOf(errno);
  const std::string target(name);
  const std::string shown = archiveDir + "/" + target;
  struct stat there {};
  // A link counts as present here, even a dangling one, and is then refused by the open in
  // compareExisting. If the name appears only after this check, linkat below still notices.
  if (::fstatat(dir.get(), target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    return compareExisting(dir.get(), archiveDir, name, in.get());
  }
  removeStaleTemporaries(dir.get(), target);
  const std::string temporary = std::string(kTemporaryPrefix) + target + "." + std::to_string(::getpid());
  // O_EXCL refuses an existing entry, so the copy never writes into a file that another process
  // made.
  Fd out(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return "create " + archiveDir + "/" + temporary + ": " + reasonOf(errno);
  std::optional<std::string> failure = copyAll(in.get(), out.get());
  // The flush must come before the link: otherwise a crash could leave the final name on a file
  // whose data never reached the disk.
  if (!failure && ::fsync(out.get()) != 0) failure = "fsync: " + reasonOf(errno);
  // The close runs even after a failure, but its error is reported only if there is no earlier
  // one.
  if (!out.close() && !failure) failure = "close: " + reasonOf(errno);
  bool raced = false;
  // A hard link fails with EEXIST when the name is taken, where a rename would replace the file.
  if (!failure && ::linkat(dir.get(), temporary.c_str(), dir.get(), target.c_str(), 0) != 0) {
    // Another copy reached the name first (two servers of the cluster archiving the same file).
    raced = errno == EEXIST;
    if (!raced) failure = "link to " + shown + ": " + reasonOf(errno);
  }
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  if (failure) return "archiving " + source + " as " + shown + ": " + *failure;
  if (raced) return compareExisting(dir.get(), archiveDir, name, in.get());
  // Makes the new name itself durable; the earlier fsync covered only the file's contents.
  if (::fsync(dir.get()) != 0) return "fsync " + archiveDir + ": " + reasonOf(errno);
  return std::nullopt;
}

Restored restoreFile(const std::string& archiveDir, std::string_view name, const std::string& target,
                     std::string& reason) {
  if (auto refused = checkName(name)) {
    reason = *refused;
    return Restored::Failed;
  }
  Fd dir(::open(archiveDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    reason = "open the archive " + archiveDir + ": " + reasonOf(errno);
    return Restored::Failed;
  }
  const std::string shown = archiveDir + "/" + std::string(name);
  Fd in(::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) {
    // The directory is already open, so ENOENT can only concern the entry. An archive directory
    // that is absent failed above and is not mistaken for the end of the archive.
    if (errno == ENOENT) return Restored::Missing;
    reason = "open " + shown + ": " + reasonOf(errno);
    return Restored::Failed;
  }
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = shown + " is not a regular file";
    return Restored::Failed;
  }
  // Opened only once the archived file has proved readable as a regular file, so a missing or
  // refused one leaves an existing target untouched.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) {
    reason = "create " + target + ": " + reasonOf(errno);
    return Restored::Failed;
  }
  std::optional<std::string> failure = copyAll(in.get(), out.get());
  if (!out.close() && !failure) failure = "close: " + reasonOf(errno);
  if (failure) {
    // The server takes a file of the wrong size for a damaged archive; none at all is plainer.
    ::unlink(target.c_str());
    reason = "restoring " + shown + " to " + target + ": " + *failure;
    return Restored::Failed;
  }
  return Restored::Copied;
}

}  // namespace vexa::sandbox::wal
