#include "sandbox/pg/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/system/files.h"
#include "sandbox/pg/cluster_layout.h"

namespace vexa::sandbox {
namespace {

// The holder's process id as the file tells it; 0 when it does not (yet) tell one.
long holderOf(int fd) {
  char text[32];
  ssize_t n;
  do {
    n = ::pread(fd, text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  long pid = 0;
  const auto [end, error] = std::from_chars(text, text + n, pid);
  return error == std::errc() && end != text && pid > 0 ? pid : 0;
}

}  // namespace

DataDirLock::~DataDirLock() { release(); }

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void DataDirLock::release() {
  // The file stays: removing it would let a newcomer lock a new file while another still holds the old one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> DataDirLock::take(const std::string& dataDir) {
  release();
  const std::string path = socketDirectory(dataDir) + "/" + kFileName;
  // The servers' user can write the data directory: a link planted there is not followed, and a FIFO does
  // not hold up the open; neither is taken as the lock file.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return "data directory " + dataDir + ": " + path + " is a symbolic link; remove it";
    return "data directory " + dataDir + ": open " + path + ": " + system::errorReason(errno);
  }
  struct stat info {};
  std::optional<std::string> failure;
  if (::fstat(fd, &info) != 0) {
    failure = "data directory " + dataDir + ": stat " + path + ": " + system::errorReason(errno);
  } else if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) {
    // Another name of the same file (a hard link) or someone else's file would get our process id written
    // into it.
    failure = "data directory " + dataDir + ": " + path +
              " is not a plain file of this user's (another type, owner or a hard link); remove it";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      const long holder = holderOf(fd);
      failure = "data directory " + dataDir + " is in use by another vexa-sandbox" +
                (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string());
    } else {
      failure = "data directory " + dataDir + ": lock " + path + ": " + system::errorReason(errno);
    }
  } else {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      failure = "data directory " + dataDir + ": write " + path + ": " + system::errorReason(errno);
    }
  }
  if (failure) {
    ::close(fd);
    return failure;
  }
  fd_ = fd;
  return std::nullopt;
}

}  // namespace vexa::sandbox
