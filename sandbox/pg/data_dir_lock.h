#pragma once

// One sandbox per data directory: two on the same clusters would start, stop and remove each other's servers.
// The lock is an flock(2) on DATA/run/.vexa-sandbox.lock (beside the servers' sockets, with the other files
// of the running sandbox), held while the object lives and dropped by the kernel when the process dies,
// however it dies; the file names the holder's process for the refusal.

#include <optional>
#include <string>

namespace vexa::sandbox {

class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Takes the lock of `dataDir` (whose socket directory exists) for this object; the reason when another
  // sandbox holds it, in this process or another, or when the lock file cannot be used.
  std::optional<std::string> take(const std::string& dataDir);
  bool held() const { return fd_ >= 0; }

  static constexpr const char* kFileName = ".vexa-sandbox.lock";

 private:
  void release();

  int fd_ = -1;
};

}  // namespace vexa::sandbox
