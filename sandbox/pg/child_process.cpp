#include "sandbox/pg/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/files.h"

namespace vexa::sandbox {
namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;

std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: only async-signal-safe calls. A failure is reported through the
// status pipe as the errno and the step's number.
[[noreturn]] void becomeChild(const ChildRequest& request, char* const* argv, char* const* envp, int outFd,
                              int statusFd) {
  auto fail = [&](int step) {
    const int report[2] = {errno, step};
    [[maybe_unused]] const ssize_t n = ::write(statusFd, report, sizeof report);
    ::_exit(127);
  };
  // The sandbox blocks the stop signals for its signal thread and ignores SIGPIPE; both would pass through
  // exec to the child (and a server would then ignore pg_ctl stop).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int nullFd = ::open("/dev/null", O_RDONLY);
  if (nullFd < 0 || ::dup2(nullFd, 0) < 0) fail(0);
  if (::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0) fail(0);
  if (request.runAs) {
    const gid_t gid = request.runAs->gid;
    if (::setgroups(1, &gid) != 0) fail(1);
    if (::setgid(gid) != 0) fail(1);
    if (::setuid(request.runAs->uid) != 0) fail(1);
  }
  const char* directory = request.workingDirectory.empty() ? "/" : request.workingDirectory.c_str();
  if (::chdir(directory) != 0) fail(2);
  // Nothing of the sandbox (its listening socket, client connections, the state file) may reach a child,
  // least of all a database server that outlives the call. The status pipe closes itself on exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(0);
  ::execve(argv[0], argv, envp);
  fail(3);
  ::_exit(127);
}

}  // namespace

std::optional<RunAs> lookupUser(const std::string& name, std::string& reason) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) {
    reason = "looking up user " + name + ": " + system::errorReason(error);
    return std::nullopt;
  }
  if (!found) {
    reason = "there is no system user " + name;
    return std::nullopt;
  }
  return RunAs{name, entry.pw_uid, entry.pw_gid, entry.pw_dir ? entry.pw_dir : "/"};
}

std::string ChildResult::describe() const {
  if (!started) return error;
  std::string text = exitCode >= 128 ? "killed by signal " + std::to_string(exitCode - 128)
                                     : "exit status " + std::to_string(exitCode);
  // The last few lines say what went wrong; the rest is progress.
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    if (end > begin) lines.push_back(output.substr(begin, end - begin));
    begin = end + 1;
  }
  std::string tail;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    tail += (tail.empty() ? "" : " / ") + lines[i];
  }
  return tail.empty() ? text : text + ": " + tail;
}

ChildResult runChild(const ChildRequest& request) {
  ChildResult result;
  if (request.argv.empty()) {
    result.error = "no program to run";
    return result;
  }
  const std::vector<char*> argv = pointers(request.argv);
  const std::vector<char*> envp = pointers(request.env);
  int outPipe[2];
  int statusPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.error = "pipe: " + system::errorReason(errno);
    return result;
  }
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    result.error = "pipe: " + system::errorReason(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(request, argv.data(), envp.data(), outPipe[1], statusPipe[1]);
  ::close(outPipe[1]);
  ::close(statusPipe[1]);
  if (pid < 0) {
    result.error = "fork: " + system::errorReason(errno);
    ::close(outPipe[0]);
    ::close(statusPipe[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.output.size() < kOutputLimit) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(outPipe[0]);
  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(statusPipe[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(statusPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = "waitpid: " + system::errorReason(errno);
      return result;
    }
  }
  if (got == static_cast<ssize_t>(sizeof report)) {
    static constexpr const char* kSteps[] = {"redirect", "switch to user", "change directory", "run"};
    const int step = report[1] >= 0 && report[1] <= 3 ? report[1] : 3;
    result.error = std::string(kSteps[step]) + " " + request.argv[0] +
                   (step == 1 && request.runAs ? " as " + request.runAs->name : std::string()) + ": " +
                   system::errorReason(report[0]);
    return result;
  }
  result.started = true;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool userCanWrite(const RunAs& user, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t gid = user.gid;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
  }
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vexa::sandbox
