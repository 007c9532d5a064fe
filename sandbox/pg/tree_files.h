#pragma once

// Operations on the data directory tree that never follow a symbolic link. The tree is writable by the
// servers' users, and the sandbox works in it as root: a link planted anywhere in it would otherwise turn a
// removal, a write or a change of owner onto whatever it points at.
//
// Every path is walked from "/" one component at a time, each directory opened with O_NOFOLLOW|O_DIRECTORY
// relative to the one before, and the last component is acted on relative to its parent's descriptor
// (unlinkat, renameat, openat with O_NOFOLLOW, fstatat with AT_SYMLINK_NOFOLLOW). A link anywhere is refused
// with "PATH is a symbolic link", never followed. So the paths given must hold no link of the operator's
// either: the engine takes its data directory's real path once, when it starts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::sandbox {

// An open descriptor, closed when the object goes; movable.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a name in the tree is, itself (a link is a link, whatever it points at).
enum class EntryType { Missing, Directory, Regular, Link, Other };

struct TreeEntry {
  std::string name;
  EntryType type = EntryType::Other;
  std::int64_t size = 0;
  std::int64_t modifiedMs = 0;  // Unix milliseconds
};

// The directory `path` itself, opened through the chain; with `create`, missing components are made (mode
// 0777 less the umask, as mkdir -p does). The reason when it fails, naming the component.
std::optional<std::string> openTreeDirectory(const std::string& path, FileHandle& out, bool create = false);

// The parent of `path`, opened through the chain, and the last component's name.
std::optional<std::string> openTreeParent(const std::string& path, FileHandle& parent, std::string& name,
                                          bool create = false);

// What `path` is; a missing parent makes it Missing, a link on the way a failure.
std::optional<std::string> entryType(const std::string& path, EntryType& type);
// Whether `path` is a regular file (false on any failure: a link is not one).
bool isRegularFile(const std::string& path);

// The size of a regular file; the reason when it is none.
std::optional<std::string> fileSize(const std::string& path, std::int64_t& size);

// The entries of a directory with their own types, "." and ".." left out, in no order.
std::optional<std::string> listDirectory(const std::string& path, std::vector<TreeEntry>& entries);

// A regular file opened for reading; a link, FIFO or device is refused (and does not hold the caller).
std::optional<std::string> openRegularFile(const std::string& path, FileHandle& out);

// A regular file's contents, at most `limit` bytes (more is a failure); a link, FIFO or device is refused.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit, std::string& contents);

// Removes one name that is not a directory (a link itself, never its target); a missing one is no failure.
std::optional<std::string> removeFile(const std::string& path);

// Removes the tree at `path` relative to descriptors: links inside are removed, never followed; a directory
// swapped for a link meanwhile ends in the link's removal or a failure. A missing path is no failure.
std::optional<std::string> removeTreeAt(const std::string& path);

// Renames within the tree (renameat between the two parents' descriptors).
std::optional<std::string> renameInTree(const std::string& from, const std::string& to);

// The total size of the regular files under `path`, links not followed.
std::int64_t treeSize(const std::string& path);

}  // namespace vexa::sandbox
