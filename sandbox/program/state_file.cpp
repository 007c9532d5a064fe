/*
 * Reads the state file whole and replaces it by way of a temporary file. Failures come back as
 * values, with the error number saved before any cleanup call that may change errno. A write goes
 * through fixed stages: fill, flush, close, rename, flush the directory. If filling, flushing,
 * closing or renaming fails, the temporary file is unlinked and the target keeps its old contents.
 */
#include "sandbox/program/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/system/environment.h"
#include "platform/system/files.h"

namespace vexa::sandbox {
namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

StateFileError failure(const std::string& path, std::string_view what, int error) {
  return {"state file " + path + ": " + std::string(what) + ": " + system::errorReason(error)};
}

}  // namespace

std::variant<std::optional<std::string>, StateFileError> readStateFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Only a missing file counts as a first start; other stat errors are reported, so that a state
    // out of reach is not taken for an empty one.
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(path, "stat", errno);
  }
  auto contents = system::readWholeFile(path, system::processWorkingDirectory());
  if (auto* error = std::get_if<system::FileError>(&contents)) {
    return StateFileError{"state file " + path + ": " + error->text};
  }
  return std::optional<std::string>(std::move(std::get<std::string>(contents)));
}

std::optional<StateFileError> writeStateFile(const std::string& path, std::string_view contents) {
  const std::filesystem::path target(path);
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // In the target's own directory, because rename cannot cross file systems. mkostemp fills in the
  // X's in place, so state.json gets a neighbour named like .state.json.a1B2c3.
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  Descriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (file.fd < 0) return failure(path, "create a temporary file in " + directory.string(), errno);
  bool written = false;
  int error = 0;
  // mkostemp gives 0600 already; said again so that no umask or later change can widen it.
  if (::fchmod(file.fd, S_IRUSR | S_IWUSR) == 0) {
    std::string_view rest = contents;
    while (!rest.empty()) {
      const ssize_t n = ::write(file.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;  // no progress: the disk takes nothing more
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before the rename, or a crash could leave the target's name on a file whose data
    // never reached the disk.
    written = rest.empty() && ::fsync(file.fd) == 0;
  }
  if (!written) error = errno;
  if (written) {
    // Closed once whatever close says: a second close could hit a descriptor another thread opened since.
    const int closed = ::close(std::exchange(file.fd, -1));
    if (closed != 0) {
      written = false;
      error = errno;
    }
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return failure(path, "write " + temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return failure(path, "rename " + temporary, error);
  }
  Descriptor folder{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // By now the new contents are in place under the target's name; an error here means that the
  // rename may not survive a crash.
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) return failure(path, "flush " + directory.string(), errno);
  return std::nullopt;
}

}  // namespace vexa::sandbox
