/*
 * Opens files under another user's identity and picks out the pg_dump archives among them.
 * openAsUser has a forked child change user, open the path and pass the result back over a socket
 * pair, where receiveOpened turns it into a handle or an error number. openRequestFile and
 * requestArchives build on that and examine the descriptor, not the path, so a path swapped after
 * the open cannot change what was checked. Both report failure as text and success as nullopt.
 */
#include "sandbox/pg/user_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/system/files.h"

namespace vexa::sandbox {
namespace {

// O_NOCTTY keeps a terminal device named by the path from becoming this process's controlling
// terminal. O_NOFOLLOW turns a link in the last place into ELOOP.
constexpr int kAlwaysFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// The forked child: the user, then the open, then the descriptor or the error number sent back. The parent
// has threads, so only async-signal-safe calls here; the change of user is made with raw system calls, as
// the C library's wrappers would try to signal the parent's other threads, which the child does not have.
[[noreturn]] void openInChild(int socket, uid_t uid, gid_t gid, const char* path, int flags) {
  // Zero tells the parent that a descriptor comes with the message; other values are the errno of
  // the step that failed.
  int error = 0;
  int fd = -1;
  // Groups go first: once the user id has changed, the process may no longer change its groups.
  // Real, effective and saved ids are all set, so the child cannot switch back before the open.
  if (::syscall(SYS_setgroups, 1, &gid) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    error = errno != 0 ? errno : EPERM;
  } else {
    fd = ::open(path, flags);
    if (fd < 0) error = errno;
  }
  // The error number is sent on success too, because a stream socket needs at least one byte of
  // ordinary data to carry a descriptor.
  iovec data{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  // If the parent's end is gone, MSG_NOSIGNAL gives an error in place of SIGPIPE. _exit then skips
  // the exit handlers and stdio buffers inherited from the parent.
  const bool sent = ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof error);
  ::_exit(sent ? 0 : 1);
}

// What the child sent: its error number, or the descriptor it opened.
FileHandle receiveOpened(int socket, int& error) {
  int sentError = EIO;
  iovec data{&sentError, sizeof sentError};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  FileHandle received;
  // When n is 0 the child ended without sending, and there are no headers to walk.
  for (cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      // Owned before the length check below, so the early returns there do not leak a descriptor
      // that did arrive.
      received = FileHandle(fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof sentError)) {
    error = n < 0 ? errno : EIO;
    return {};
  }
  error = sentError;
  // Success without a descriptor becomes EIO, so an empty handle comes with a nonzero error.
  if (error != 0 || !received) {
    if (error == 0) error = EIO;
    return {};
  }
  return received;
}

}  // namespace

FileHandle openAsUser(const std::optional<RunAs>& user, const std::string& path, int flags, int& error) {
  flags |= kAlwaysFlags;
  error = 0;
  if (!user) {
    FileHandle file(::open(path.c_str(), flags));
    if (!file) error = errno;
    return file;
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    error = errno;
    return {};
  }
  FileHandle ours(sockets[0]);
  FileHandle theirs(sockets[1]);
  const uid_t uid = user->uid;
  const gid_t gid = user->gid;
  const char* name = path.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) openInChild(theirs.get(), uid, gid, name, flags);
  if (pid < 0) {
    error = errno;
    return {};
  }
  theirs = FileHandle();  // so that a child that dies unheard ends the read
  FileHandle opened = receiveOpened(ours.get(), error);
  int status = 0;
  // Reaps the child so that no zombie stays behind. Its status is not needed, as the message has
  // already told the outcome.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return opened;
}

// Falls back to the number, such as 1234, when the id has no passwd entry or the entry does not
// fit the buffer.
std::string readerName(const std::optional<RunAs>& user) {
  if (user) return user->name;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(::geteuid());
}

std::string cannotRead(const std::string& file, const std::optional<RunAs>& user, const std::string& reason) {
  return "cannot read " + file + " as user " + readerName(user) + ": " + reason;
}

// Sets file only on success; after a failure the caller's handle is as it was.
std::optional<std::string> openRequestFile(const std::optional<RunAs>& user, const std::string& path,
                                           FileHandle& file) {
  int error = 0;
  // O_NONBLOCK: a FIFO does not hold the open; it is refused as not a regular file.
  FileHandle opened = openAsUser(user, path, O_RDONLY | O_NONBLOCK, error);
  if (!opened) return cannotRead(path, user, system::errorReason(error));
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return cannotRead(path, user, system::errorReason(errno));
  if (!S_ISREG(info.st_mode)) return cannotRead(path, user, "not a regular file");
  file = std::move(opened);
  return std::nullopt;
}

// A file shorter than five bytes gives a short count and so false: "PGDM" reads 4.
bool startsWithDumpMagic(int fd) {
  char magic[5] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 5 && std::string_view(magic, 5) == "PGDMP";
}

std::optional<std::string> requestArchives(const std::optional<RunAs>& user, const std::string& what,
                                           const std::string& path, std::vector<std::string>& archives) {
  int error = 0;
  FileHandle opened = openAsUser(user, path, O_RDONLY | O_NONBLOCK, error);
  if (!opened) return cannotRead(path, user, system::errorReason(error));
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return cannotRead(path, user, system::errorReason(errno));
  if (S_ISREG(info.st_mode)) {
    if (!startsWithDumpMagic(opened.get()))
      return what + " " + path + " is not a pg_dump archive (custom format)";
    archives.push_back(path);
    return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode)) return cannotRead(path, user, "not a regular file or a directory");
  // Listed from the descriptor the user opened; each entry is opened as the user again.
  DIR* listing = ::fdopendir(opened.get());
  if (!listing) return cannotRead(path, user, system::errorReason(errno));
  // The stream owns the descriptor now and closedir closes it. Releasing only after fdopendir
  // succeeded leaves the handle to close it on failure.
  opened.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : names) {
    FileHandle file;
    // No failure text means the entry opened. Links, subdirectories and unreadable files are
    // passed over without ending the listing.
    if (!openRequestFile(user, prefix + name, file) && startsWithDumpMagic(file.get())) {
      archives.push_back(prefix + name);
    }
  }
  // readdir gives no fixed order. The sort and the check for emptiness cover the whole vector,
  // including whatever the caller left in it.
  std::sort(archives.begin(), archives.end());
  if (archives.empty()) return what + " " + path + " holds no pg_dump archive (custom format)";
  return std::nullopt;
}

}  // namespace vexa::sandbox
