// The request and answer steps of cluster creation, the status polling after a lost answer, and the password
// file for the monitoring credentials.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/pkg/apiserver/cluster.h"
#include "cli/pkg/cmdline/cluster.h"
#include "cli/pkg/cmdline/retry_pause.h"
#include "operator/pkg/util/util.h"
#include "platform/system/files.h"

namespace vexa::cmdline {
namespace {

constexpr int kFailed = 2;
constexpr int kPollAttempts = 10;
constexpr std::chrono::seconds kPollPause{60};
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

int ClusterOperations::createCluster(const Words& arguments, const CreateOptions&) {
  std::ostream& out = environment_.out;
  msgs::CreateClusterRequest request{.Name = arguments.front(), .Namespace = settings_.Namespace};
  request.Spec.Database = inputManifest_.DatabaseSpec;
  request.Spec.QueryRouter = inputManifest_.QueryRouterSpec;
  request.Spec.Backup = inputManifest_.BackupSpec;

  kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  if (database.User == "corvan" && database.Password != database.CorvanPassword) {
    out << "Default database user 'corvan' specified, setting password = corvanPassword\n";
    database.Password = database.CorvanPassword;
  }

  apiserver::CallResult result =
      apiserver::CreateCluster(*settings_.httpclient, settings_.APIServerURL, request, {out, logger_});
  if (result.error && result.response.Status.Code == "null") {
    result = retryClusterStatus(request.Name, request.Namespace);
  }
  if (result.error) {
    out << "Error:  " << *result.error << '\n';
    return kFailed;
  }
  if (result.response.Status.Code != "ok") {
    out << "Error: " << fromApiserver(result.response.Status.Msg) << '\n';
    return kFailed;
  }
  if (database.EnableMonitorMode == "Yes") saveMonitoringCredentials(result.response);
  printResults(result.response);
  return 0;
}

apiserver::CallResult ClusterOperations::retryClusterStatus(const std::string& name,
                                                            const std::string& namespaceName) {
  const msgs::ShowClusterRequest request{.RequestHeader = {.Name = name, .Namespace = namespaceName},
                                         .OutputFormat = "yaml",
                                         .GetCredentials = true,
                                         .SuppressLogs = true};
  apiserver::CallResult last;
  for (int attempt = 1; attempt <= kPollAttempts; ++attempt) {
    // Each attempt gets a client of its own, made from the same TLS material.
    const auto client =
        util::GetHttpClient(settings_.certPool, settings_.cert, logger_, settings_.requestTimeLimit);
    last = apiserver::ShowCluster(*client, settings_.APIServerURL, request, {environment_.out, logger_});
    if (!last.error) return last;
    pauseAfterAttempt(environment_, kPollPause, attempt, kPollAttempts);
  }
  last.error = "Timed out waiting for cluster status";
  return last;
}

void ClusterOperations::saveMonitoringCredentials(const msgs::ClusterResponse& response) {
  std::ostream& out = environment_.out;
  const msgs::Credentials& sealed = response.Credentials;
  if (!sealed.Username || sealed.Username->empty()) {
    out << "ZELMO username not found.\n";
    return;
  }
  if (settings_.CredentialPassphrase.empty()) {
    out << "Error: no credential passphrase (CREDENTIAL_PASSPHRASE or credentialpassphrase in .vexaconfig), "
           "so the monitoring credentials cannot be opened.\n";
    return;
  }
  const opsutil::DecryptResult userName = opsutil::Decrypt(*sealed.Username, settings_.CredentialPassphrase);
  if (userName.error) {
    out << "Error: cannot open the monitoring user name: " << *userName.error << '\n';
    return;
  }
  if (!sealed.Password || sealed.Password->empty()) {
    out << "ZELMO password not found.\n";
    return;
  }
  const opsutil::DecryptResult password = opsutil::Decrypt(*sealed.Password, settings_.CredentialPassphrase);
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
  if (auto error = createPasswordFile(kPasswordFile, environment_.workingDirectory(), settings_.Namespace,
                                      user, secret)) {
    out << "Error:  " << *error << '\n';
  }
}

}  // namespace vexa::cmdline
