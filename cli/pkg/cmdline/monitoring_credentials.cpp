#include "cli/pkg/cmdline/monitoring_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "operator/pkg/util/util.h"
#include "platform/system/files.h"

namespace vexa::cmdline {
namespace {

constexpr const char* kPasswordFile = ".zelmoserverpass";

bool holdsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Why a path that is no regular file was refused.
const char* fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "is a symbolic link";
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

}  // namespace

std::optional<std::string> createPasswordFile(const std::string& fileName,
                                              const std::filesystem::path& workingDirectory,
                                              const std::string& namespaceName, const std::string& userName,
                                              const std::string& password) {
  const std::filesystem::path given(fileName);
  const std::filesystem::path path = given.is_absolute() ? given : workingDirectory / given;
  const auto refused = [&](const char* kind) {
    return "open " + fileName + ": " + kind + "; the monitoring credentials were not written";
  };
  // The file holds passwords, so nobody else may choose where they land: a symbolic link is never followed
  // (a dangling one would create a file wherever it points), and only a regular file is written to. Opening
  // without blocking keeps a FIFO from holding the run after the cluster was made.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int descriptor = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  const bool created = descriptor >= 0;
  if (!created && errno == EEXIST) descriptor = ::open(path.c_str(), kFlags);
  const system::Descriptor file(descriptor);
  if (!file) {
    const int error = errno;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      return refused(fileKind(status.st_mode));
    }
    return "open " + fileName + ": " + system::errorReason(error);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return "stat " + fileName + ": " + system::errorReason(errno);
  if (!S_ISREG(status.st_mode)) return refused(fileKind(status.st_mode));
  // A new file is the owner's alone, whatever the umask took away or a default ACL added.
  if (created && (status.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) {
    return "chmod " + fileName + ": " + system::errorReason(errno);
  }

  // One write, so that the line is never split by another writer.
  const std::string line = namespaceName + ":" + userName + ":" + password + "\n";
  const ssize_t written = ::write(file.get(), line.data(), line.size());
  if (written < 0) return "write " + fileName + ": " + system::errorReason(errno);
  if (static_cast<std::size_t>(written) != line.size()) return "write " + fileName + ": short write";
  return std::nullopt;
}

void saveMonitoringCredentials(const msgs::Credentials& sealed, const MonitoringTarget& target,
                               std::ostream& out) {
  if (!sealed.Username || sealed.Username->empty()) {
    out << "ZELMO username not found.\n";
    return;
  }
  if (target.passphrase.empty()) {
    out << "Error: no credential passphrase (CREDENTIAL_PASSPHRASE or credentialpassphrase in .vexaconfig), "
           "so the monitoring credentials cannot be opened.\n";
    return;
  }
  const opsutil::DecryptResult userName = opsutil::Decrypt(*sealed.Username, target.passphrase);
  if (userName.error) {
    out << "Error: cannot open the monitoring user name: " << *userName.error << '\n';
    return;
  }
  if (!sealed.Password || sealed.Password->empty()) {
    out << "ZELMO password not found.\n";
    return;
  }
  const opsutil::DecryptResult password = opsutil::Decrypt(*sealed.Password, target.passphrase);
  if (password.error) {
    out << "Error: cannot open the monitoring password: " << *password.error << '\n';
    return;
  }
  const std::string user(userName.plaintext.begin(), userName.plaintext.end());
  const std::string secret(password.plaintext.begin(), password.plaintext.end());
  // A line break would split the password file's line; nothing is written then.
  if (holdsLineBreak(user) || holdsLineBreak(secret)) {
    out << "Error: the monitoring credentials hold a line break and were not written to " << kPasswordFile
        << ".\n";
    return;
  }
  if (auto error =
          createPasswordFile(kPasswordFile, target.workingDirectory, target.namespaceName, user, secret)) {
    out << "Error:  " << *error << '\n';
  }
}

}  // namespace vexa::cmdline
