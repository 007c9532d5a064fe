#include "sandbox/pg/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/system/files.h"

namespace vexa::sandbox {
namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;

// What the supervisor is sent when the sandbox's thread that started it ends, the sandbox's death included.
// Any signal would do, since the supervisor blocks it and checks its parent when it comes; SIGHUP is one that
// nothing else sends to a group without a terminal.
constexpr int kParentGone = SIGHUP;

// The steps a start can fail at, reported through the status pipe as {errno, step}.
enum Step : int { kRedirect, kSwitchUser, kChangeDirectory, kRun, kSupervise };

// The process groups of the children under way, and whether terminateChildren() ended them. An entry goes
// before its supervisor is reaped: until then the group's number cannot be reused, so a kill never reaches
// a stranger.
struct LiveChildren {
  std::mutex mutex;
  std::unordered_map<pid_t, bool> stopped;
};

LiveChildren& liveChildren() {
  static LiveChildren live;
  return live;
}

std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

// Everything the forked processes need, made before the fork: after it only async-signal-safe calls are
// allowed (the sandbox is multithreaded), so nothing is allocated there.
struct Launch {
  const ChildRequest& request;
  char* const* argv;
  char* const* envp;
  pid_t sandbox;
  int outFd;
  int statusFd;
};

constexpr int kStatusFd = 3;  // where the supervisor keeps the status pipe; the program's exec closes it

[[noreturn]] void fail(int statusFd, Step step) {
  const int report[2] = {errno, step};
  [[maybe_unused]] const ssize_t n = ::write(statusFd, report, sizeof report);
  ::_exit(127);
}

void defaultSignals() {
  // The sandbox blocks the stop signals for its signal thread and ignores SIGPIPE; both would pass through
  // fork and exec (a server would then ignore pg_ctl stop, and an ignored SIGCHLD reaps children unasked).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
    ::sigaction(signal, &defaults, nullptr);
}

// The program, forked by the supervisor into its group: the user, the directory, then exec.
[[noreturn]] void becomeProgram(const Launch& launch, pid_t supervisor) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.request.runAs) {
    const gid_t gid = launch.request.runAs->gid;
    if (::setgroups(1, &gid) != 0) fail(kStatusFd, kSwitchUser);
    if (::setgid(gid) != 0) fail(kStatusFd, kSwitchUser);
    if (::setuid(launch.request.runAs->uid) != 0) fail(kStatusFd, kSwitchUser);
  }
  const char* directory =
      launch.request.workingDirectory.empty() ? "/" : launch.request.workingDirectory.c_str();
  if (::chdir(directory) != 0) fail(kStatusFd, kChangeDirectory);
  // Set after the change of user, which clears it; the program's own children do not inherit it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) fail(kStatusFd, kSupervise);
  ::execve(launch.argv[0], launch.argv, launch.envp);
  fail(kStatusFd, kRun);
}

// Standard input from /dev/null, output and errors into the output pipe, the status pipe at kStatusFd and
// nothing else: neither the sandbox's sockets and state file nor its data-directory lock may stay open in
// the supervisor or reach a server that outlives the call.
void redirect(const Launch& launch) {
  const int status = ::fcntl(launch.statusFd, F_DUPFD_CLOEXEC, kStatusFd);
  if (status < 0) fail(launch.statusFd, kRedirect);
  const int out = ::fcntl(launch.outFd, F_DUPFD_CLOEXEC, kStatusFd);
  const int nullFd = ::open("/dev/null", O_RDONLY);
  if (out < 0 || nullFd < 0) fail(status, kRedirect);
  if (::dup2(nullFd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(status, kRedirect);
  if (status != kStatusFd && ::dup3(status, kStatusFd, O_CLOEXEC) < 0) fail(status, kRedirect);
  if (::close_range(kStatusFd + 1, ~0U, 0) != 0) fail(kStatusFd, kRedirect);
}

// The supervisor: the leader of the child's process group, between the sandbox and the program.
//
// PR_SET_PDEATHSIG alone is not enough: it reaches the process that set it, not the children that process
// forks (pg_basebackup's WAL streamer, a shell's commands), and it is cleared across fork. So the first
// child leads a group of its own, asks for a signal when the sandbox goes, and forks the program into that
// group; when the signal comes it kills the whole group, itself included. The signal is blocked and taken
// with sigwaitinfo, as is SIGCHLD, so no handler runs in this forked copy of a multithreaded process. The
// signal is sent when the sandbox's thread that forked ends: that thread waits in runChild until the
// supervisor has gone, so only the sandbox's death sends it.
[[noreturn]] void supervise(const Launch& launch) {
  ::setpgid(0, 0);
  defaultSignals();
  sigset_t waited;
  ::sigemptyset(&waited);
  ::sigaddset(&waited, SIGCHLD);
  ::sigaddset(&waited, kParentGone);
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  redirect(launch);
  if (::prctl(PR_SET_PDEATHSIG, kParentGone) != 0) fail(kStatusFd, kSupervise);
  // The sandbox may have died before the request above: the supervisor then belongs to another parent.
  if (::getppid() != launch.sandbox) ::_exit(128 + SIGKILL);
  const pid_t supervisor = ::getpid();
  const pid_t program = ::_Fork();
  if (program == 0) becomeProgram(launch, supervisor);
  if (program < 0) fail(kStatusFd, kSupervise);
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&waited, &info);
    if (signal == kParentGone && ::getppid() != launch.sandbox) {
      ::kill(0, SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    int status = 0;
    if (signal == SIGCHLD && ::waitpid(program, &status, WNOHANG) == program) {
      // The program's status as the supervisor's own: what the sandbox reads from waitpid.
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
}

// The last kOutputLimit bytes of what the child printed: the end says what went wrong.
void keepTail(std::string& output, const char* data, std::size_t size) {
  output.append(data, size);
  if (output.size() > 2 * kOutputLimit) output.erase(0, output.size() - kOutputLimit);
}

// Reads what is there without waiting; false at the end of the pipe.
bool readSome(int fd, std::string& output) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      keepTail(output, buffer, static_cast<std::size_t>(n));
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

std::string seconds(std::chrono::milliseconds time) {
  const long long ms = time.count();
  if (ms >= 10000) return std::to_string((ms + 500) / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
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
  std::string text;
  switch (end) {
    case ChildEnd::TimeLimit:
      text = "stopped at its time limit after " + seconds(ran);
      break;
    case ChildEnd::SandboxStops:
      text = "stopped because the sandbox is stopping";
      break;
    case ChildEnd::Exited:
      text = exitCode >= 128 ? "killed by signal " + std::to_string(exitCode - 128)
                             : "exit status " + std::to_string(exitCode);
      break;
  }
  // The last few lines say what went wrong; the rest is progress.
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t stop = output.find('\n', begin);
    if (stop == std::string::npos) stop = output.size();
    if (stop > begin) lines.push_back(output.substr(begin, stop - begin));
    begin = stop + 1;
  }
  std::string tail;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    tail += (tail.empty() ? "" : " / ") + lines[i];
  }
  return tail.empty() ? text : text + ": " + tail;
}

namespace {

// Collects the child's output and start report until its supervisor has gone, killing the group at the
// deadline. The supervisor holds the status pipe until it exits, so the end of that pipe is the end of the
// child, whoever else still holds the output pipe (a daemon that kept it).
void collect(pid_t group, int outFd, int statusFd, std::chrono::milliseconds limit, ChildResult& result,
             int (&report)[2], std::size_t& reported) {
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + limit;
  bool outOpen = true;
  for (;;) {
    pollfd fds[2] = {{statusFd, POLLIN, 0}, {outOpen ? outFd : -1, POLLIN, 0}};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout =
        result.end == ChildEnd::TimeLimit ? -1 : static_cast<int>(std::max<long long>(left.count(), 0));
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      ::kill(-group, SIGKILL);  // no way left to watch it
      break;
    }
    if (ready == 0) {
      // Its time is up: the program and all it started go at once.
      ::kill(-group, SIGKILL);
      result.end = ChildEnd::TimeLimit;
      continue;
    }
    if (ready <= 0) continue;
    if (fds[1].revents != 0) outOpen = readSome(outFd, result.output);
    if (fds[0].revents != 0) {
      char piece[sizeof report];
      const ssize_t n = ::read(statusFd, piece, sizeof piece);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      const std::size_t taken = std::min(sizeof report - reported, static_cast<std::size_t>(n));
      std::memcpy(reinterpret_cast<char*>(report) + reported, piece, taken);
      reported += taken;
    }
  }
  result.ran =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// Why the program could not be run, from the child's report of {errno, step}.
std::string startFailure(const ChildRequest& request, const int (&report)[2]) {
  static constexpr const char* kSteps[] = {"redirect", "switch to user", "change directory", "run",
                                           "supervise"};
  const int step = report[1] >= kRedirect && report[1] <= kSupervise ? report[1] : kRun;
  return std::string(kSteps[step]) + " " + request.argv[0] +
         (step == kSwitchUser && request.runAs ? " as " + request.runAs->name : std::string()) + ": " +
         system::errorReason(report[0]);
}

}  // namespace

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
  // Only the reading ends wait for nothing: the child writes as pipes usually behave.
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(statusPipe[0], F_SETFL, O_NONBLOCK);
  const Launch launch{request, argv.data(), envp.data(), ::getpid(), outPipe[1], statusPipe[1]};
  pid_t pid;
  {
    // Held across the fork, so that terminateChildren() finds every child that has been forked, and its
    // group made (here as well as in the child) before anyone may kill it.
    LiveChildren& live = liveChildren();
    std::lock_guard lock(live.mutex);
    pid = ::fork();
    if (pid == 0) supervise(launch);
    if (pid > 0) {
      ::setpgid(pid, pid);
      live.stopped[pid] = false;
    }
  }
  ::close(outPipe[1]);
  ::close(statusPipe[1]);
  if (pid < 0) {
    result.error = "fork: " + system::errorReason(errno);
    ::close(outPipe[0]);
    ::close(statusPipe[0]);
    return result;
  }
  int report[2] = {0, 0};
  std::size_t reported = 0;
  collect(pid, outPipe[0], statusPipe[0], request.timeLimit, result, report, reported);
  {
    LiveChildren& live = liveChildren();
    std::lock_guard lock(live.mutex);
    if (live.stopped[pid] && result.end == ChildEnd::Exited) result.end = ChildEnd::SandboxStops;
    live.stopped.erase(pid);
  }
  readSome(outPipe[0], result.output);
  ::close(outPipe[0]);
  ::close(statusPipe[0]);
  if (result.output.size() > kOutputLimit) result.output.erase(0, result.output.size() - kOutputLimit);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = "waitpid: " + system::errorReason(errno);
      return result;
    }
  }
  if (reported == sizeof report) {
    result.error = startFailure(request, report);
    return result;
  }
  result.started = true;
  // A program that ended by itself as its time ran out, or as the sandbox stopped, still ended by itself.
  if (WIFEXITED(status)) result.end = ChildEnd::Exited;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void terminateChildren() {
  LiveChildren& live = liveChildren();
  std::lock_guard lock(live.mutex);
  for (auto& [group, stopped] : live.stopped) {
    stopped = true;
    ::kill(-group, SIGKILL);
  }
}

}  // namespace vexa::sandbox
