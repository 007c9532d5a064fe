#pragma once

// The built vexa-sandbox with --engine local, driven as a user would drive it: vexactl over mutual TLS, psql
// over TCP, signals to the sandbox and to its servers. Also what a test needs to look at the machine after a
// fault: the processes under a data directory, the servers' postmaster.pid files, the sandbox's memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/pg/cluster_users_cleanup.h"
#include "sandbox/pg/pg_commands.h"
#include "tests/e2e/process.h"

namespace vexa::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Polls until the check holds or the time is up; whether it held.
inline bool waitUntil(Clock::duration limit, const std::function<bool()>& check,
                      Clock::duration pause = milliseconds(100)) {
  const auto end = Clock::now() + limit;
  while (true) {
    if (check()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
  }
}

// One process of the machine as /proc tells it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string program;      // the file name of its executable
  std::string commandLine;  // its words joined by spaces
};

inline std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry process;
    process.pid = std::stoi(name);
    process.commandLine = fileText(entry.path() / "cmdline");
    if (process.commandLine.empty()) continue;  // a kernel thread, or gone already
    std::replace(process.commandLine.begin(), process.commandLine.end(), '\0', ' ');
    std::error_code unreadable;
    process.program = std::filesystem::read_symlink(entry.path() / "exe", unreadable).filename().string();
    // "pid (comm) state ppid ...": the name may hold spaces, so read after its closing parenthesis.
    const std::string stat = fileText(entry.path() / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    rest >> state >> process.parent;
    found.push_back(std::move(process));
  }
  return found;
}

// The database servers' processes whose command line names a directory below `dir` (the postmasters).
inline std::vector<ProcessEntry> serversUnder(const std::string& dir) {
  std::vector<ProcessEntry> found;
  for (ProcessEntry& process : processes()) {
    if (process.program == "postgres" && process.commandLine.find(dir + "/") != std::string::npos) {
      found.push_back(std::move(process));
    }
  }
  return found;
}

// What a vexa-sandbox may have left behind besides its servers: any other process that names the data
// directory, and any orphan PostgreSQL program that names one of the ports.
inline std::vector<ProcessEntry> childrenLeftBehind(const std::string& dataDir, const std::set<int>& ports) {
  std::vector<ProcessEntry> found;
  for (ProcessEntry& process : processes()) {
    if (process.program == "postgres" || process.pid == ::getpid()) continue;
    bool ours = process.commandLine.find(dataDir + "/") != std::string::npos;
    if (!ours && process.parent == 1 && process.program.starts_with("pg_")) {
      for (int port : ports) {
        const std::regex word("(^|[^0-9])" + std::to_string(port) + "([^0-9]|$)");
        ours = ours || std::regex_search(process.commandLine, word);
      }
    }
    if (ours) found.push_back(std::move(process));
  }
  return found;
}

inline std::string describe(const std::vector<ProcessEntry>& list) {
  std::string text;
  for (const ProcessEntry& process : list) {
    text += std::to_string(process.pid) + " (parent " + std::to_string(process.parent) + ") " +
            process.commandLine + "\n";
  }
  return text;
}

// The address space of a process in KiB (VmSize), 0 when it is gone.
inline long addressSpaceKiB(pid_t pid) {
  std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return 0;
}

// vexa-sandbox --engine local in the background, its output going to a log file of its own.
class LocalSandbox {
 public:
  LocalSandbox(const std::filesystem::path& dir, const std::filesystem::path& log,
               std::vector<std::string> extra, const std::string& state = "state.json")
      : log_(log) {
    std::vector<std::string> words{"--engine",
                                   "local",
                                   "--data-dir",
                                   (dir / "data").string(),
                                   "--state",
                                   (dir / state).string(),
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--cert",
                                   (dir / "server.pem").string(),
                                   "--key",
                                   (dir / "server-key.pem").string(),
                                   "--client-ca",
                                   (dir / "ca.pem").string(),
                                   "--passphrase-file",
                                   (dir / "passphrase").string()};
    words.insert(words.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(VEXA_SANDBOX_BINARY)};
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(VEXA_SANDBOX_BINARY, argv.data());
      _exit(127);
    }
    // It names its URL once it serves, or exits; taking over kept servers may take a while on a busy machine.
    waitUntil(seconds(120), [this] {
      const std::string text = fileText(log_);
      const std::size_t at = text.find("https://");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        url_ = text.substr(at, text.find_first_of(" \n", at) - at);
      }
      return !url_.empty() || !running();
    });
  }
  ~LocalSandbox() { end(SIGTERM, seconds(60)); }
  LocalSandbox(const LocalSandbox&) = delete;
  LocalSandbox& operator=(const LocalSandbox&) = delete;

  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return fileText(log_); }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  // Waits for the exit; its status, -1 after a signal, -2 when it still ran at the limit.
  int waitForExit(Clock::duration limit) {
    if (waitUntil(
            limit, [this] { return !running(); }, milliseconds(20)))
      return exitStatus_;
    return -2;
  }
  // Sends the signal and waits up to the limit, then kills; the exit status, -1 after a signal, -2 when the
  // sandbox had to be killed because it did not end in time.
  int end(int signal, Clock::duration limit = seconds(60)) {
    if (!running()) return exitStatus_;
    ::kill(pid_, signal);
    if (waitForExit(limit) != -2) return exitStatus_;
    ::kill(pid_, SIGKILL);
    waitForExit(seconds(30));
    return -2;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string url_;
};

// A cluster as `vexactl show cluster` tells it.
struct ShownCluster {
  std::string text;
  std::string state;
  int primaryPort = 0;
  std::map<int, int> standbys;  // id -> port
  int streaming = 0;
};

inline ShownCluster parseShown(const std::string& text) {
  ShownCluster shown;
  shown.text = text;
  static const std::regex state("\n *state: ([a-z ]+)");
  static const std::regex primary("primary 127\\.0\\.0\\.1:([0-9]+) (running|not answering)");
  static const std::regex standby(
      "standby ([0-9]+) 127\\.0\\.0\\.1:([0-9]+) (streaming|running|not answering)");
  std::smatch match;
  if (std::regex_search(text, match, state)) shown.state = match[1];
  if (std::regex_search(text, match, primary)) shown.primaryPort = std::stoi(match[1]);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), standby); it != std::sregex_iterator();
       ++it) {
    shown.standbys[std::stoi((*it)[1])] = std::stoi((*it)[2]);
    if ((*it)[3] == "streaming") ++shown.streaming;
  }
  return shown;
}

// A test of the local engine through the built programs: a scratch directory that the servers' user can
// enter, certificates and a passphrase, vexactl and psql, a primary port of the test's own. At its end every
// server and child still running under the data directory is stopped (a killed sandbox leaves them).
class LocalSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    bindir_ = sandbox::findPgBindir("", reason).value_or("");
    if (bindir_.empty()) GTEST_SKIP() << reason;
    scratch_ = std::make_unique<ScratchDirectory>();
    dir_ = scratch_->path();
    dataDir_ = (dir_ / "data").string();
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ / "passphrase") << "fault test passphrase\n";
    ASSERT_EQ(runProgram(VEXA_SANDBOX_BINARY,
                         {"init", dir_.string(), "--passphrase-file", (dir_ / "passphrase").string()}, dir_)
                  .status,
              0);
    // Tests run side by side: a primary port of its own (the standbys take free ones from the engine's
    // range).
    port_ = 20000 + static_cast<int>(::getpid() % 1000) * 10;
  }

  void TearDown() override {
    sandboxes_.clear();
    if (dataDir_.empty()) return;
    // A stopped server takes no signal but SIGCONT; SIGQUIT is a postmaster's immediate shutdown.
    for (const ProcessEntry& server : serversUnder(dataDir_)) {
      ::kill(server.pid, SIGCONT);
      ::kill(server.pid, SIGQUIT);
    }
    for (const ProcessEntry& child : childrenLeftBehind(dataDir_, {})) ::kill(child.pid, SIGKILL);
    waitUntil(seconds(30), [this] { return serversUnder(dataDir_).empty(); });
    // The clusters' system users (as root) go with the scratch directory.
    for (const std::string& problem : sandbox::removeTestClusterUsers(dir_.string()))
      ADD_FAILURE() << problem;
    scratch_.reset();
  }

  // The vexa-sandbox flag that sets how long a primary may be silent, when this build has it.
  static std::vector<std::string> failoverAfter(const std::string& delay) {
    static const bool known =
        runProgram(VEXA_SANDBOX_BINARY, {"--help"}, std::filesystem::temp_directory_path())
            .out.find("--failover-after") != std::string::npos;
    if (!known) return {};
    return {"--failover-after", delay};
  }

  // Starts a sandbox on the test's data directory; vexactl talks to the latest one.
  LocalSandbox& start(std::vector<std::string> extra = {}, const std::string& state = "state.json") {
    const std::string log = "sandbox-" + std::to_string(sandboxes_.size() + 1) + ".log";
    // The test's own block of ports for every server, so that a test beside it never takes one of them
    // while this test's sandbox is down.
    extra.insert(extra.end(), {"--ports", std::to_string(port_) + "-" + std::to_string(port_ + 9)});
    sandboxes_.push_back(std::make_unique<LocalSandbox>(dir_, dir_ / log, std::move(extra), state));
    if (!sandboxes_.back()->url().empty()) url_ = sandboxes_.back()->url();
    return *sandboxes_.back();
  }

  Outcome vexactl(const std::vector<std::string>& words, int limitSeconds = 120) {
    return runProgram(VEXACTL_BINARY, words, dir_, {"PATH=/usr/bin:/bin", "APISERVER_URL=" + url_},
                      limitSeconds);
  }

  ShownCluster show(const std::string& name) {
    return parseShown(vexactl({"show", "cluster", name}, 30).out);
  }

  // Writes the manifest NAME.yaml: the database appdb of the user app, the primary on the test's port.
  void manifest(const std::string& name, int standbys, bool highlyAvailable) {
    std::ofstream(dir_ / (name + ".yaml")) << "database:\n"
                                              "  image: vexa/server\n"
                                              "  imageTag: \"15\"\n"
                                              "  standbyCount: "
                                           << standbys << "\n  pgport: " << port_
                                           << "\n"
                                              "  name: appdb\n"
                                              "  user: app\n"
                                              "  password: app-secret-9\n"
                                              "  localeParameter: C.UTF-8\n"
                                           << (highlyAvailable ? "  enableHAMode: \"Yes\"\n" : "");
  }

  // Creates the cluster and waits until it runs with every standby streaming; what show said last.
  // Sandboxes of tests that run side by side choose their standbys' ports from one range, so two may pick
  // the same free port at once and one server then fails to start: that create is made again.
  ShownCluster createRunning(const std::string& name, int standbys, bool highlyAvailable) {
    manifest(name, standbys, highlyAvailable);
    ShownCluster shown;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const Outcome created = vexactl({"create", "cluster", name, "-f", name + ".yaml"});
      EXPECT_EQ(created.status, 0) << created.out << created.err;
      shown = waitRunning(name, standbys);
      if (shown.state != "failed" || shown.text.find("could not start server") == std::string::npos) break;
      std::cout << "a server of " << name << " did not start (a port taken by another test?): once more\n";
      EXPECT_EQ(vexactl({"delete", "cluster", name, "-d"}).status, 0);
    }
    return shown;
  }

  // Waits until the cluster runs with `streaming` standbys streaming; every state seen on the way is added to
  // `seen`.
  ShownCluster waitRunning(const std::string& name, int streaming, std::set<std::string>* seen = nullptr,
                           Clock::duration limit = seconds(180)) {
    ShownCluster shown;
    waitUntil(
        limit,
        [&] {
          shown = show(name);
          if (seen && !shown.state.empty()) seen->insert(shown.state);
          return (shown.state == "running" && shown.streaming == streaming) || shown.state == "failed";
        },
        milliseconds(150));
    return shown;
  }

  // psql over TCP as the user app, with the password in a file of mode 0600; `limitSeconds` ends a psql that
  // hangs on a stopped server.
  Outcome psql(int port, const std::string& sql, int limitSeconds = 20) {
    const std::string passfile = (dir_ / ("client-" + std::to_string(port) + ".pass")).string();
    std::ofstream(passfile) << "127.0.0.1:" << port << ":*:app:app-secret-9\n";
    ::chmod(passfile.c_str(), 0600);
    return runProgram(bindir_ + "/psql",
                      {"--no-psqlrc", "--no-password", "--host=127.0.0.1", "--port=" + std::to_string(port),
                       "--username=app", "--dbname=appdb", "--tuples-only", "--no-align",
                       "--set=ON_ERROR_STOP=1", "--command=" + sql},
                      dir_, {"PGPASSFILE=" + passfile, "PGCONNECT_TIMEOUT=3"}, limitSeconds);
  }

  // The servers of the cluster that run, by id: the port and the postmaster's pid from postmaster.pid.
  struct RunningNode {
    int port = 0;
    pid_t pid = 0;
  };
  std::map<int, RunningNode> runningNodes(const std::string& name) {
    std::map<int, RunningNode> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data" / "vexa" / name, error)) {
      const std::string file = entry.path().filename().string();
      if (!file.starts_with("node") || file.size() < 5 ||
          file.find_first_not_of("0123456789", 4) != std::string::npos) {
        continue;
      }
      std::istringstream lines(fileText(entry.path() / "postmaster.pid"));
      std::string pid, directory, started, port;
      if (!std::getline(lines, pid) || !std::getline(lines, directory) || !std::getline(lines, started) ||
          !std::getline(lines, port)) {
        continue;
      }
      const pid_t postmaster = static_cast<pid_t>(std::stol(pid));
      // A stale file after a kill: the pid must still be that server.
      if (fileText("/proc/" + pid + "/cmdline").find(entry.path().string()) == std::string::npos) continue;
      nodes[std::stoi(file.substr(4))] = {std::stoi(port), postmaster};
    }
    return nodes;
  }

  // The postmaster's pid of the server on the port, 0 when none runs there.
  pid_t postmasterOn(const std::string& name, int port) {
    for (const auto& [id, node] : runningNodes(name)) {
      if (node.port == port) return node.pid;
    }
    return 0;
  }

  // The ports of the servers that take writes now.
  std::vector<int> writable(const std::vector<int>& ports) {
    std::vector<int> found;
    for (int port : ports) {
      if (psql(port, "SELECT pg_is_in_recovery()", 10).out == "f\n") found.push_back(port);
    }
    return found;
  }

  // Writes a row through whichever server takes it first, trying them in turn; the port, or 0 at the limit.
  int writeAnywhere(const std::vector<int>& ports, const std::string& row, Clock::duration limit) {
    int taken = 0;
    waitUntil(
        limit,
        [&] {
          for (int port : ports) {
            if (psql(port, "INSERT INTO t VALUES ('" + row + "')", 10).status == 0) {
              taken = port;
              return true;
            }
          }
          return false;
        },
        milliseconds(50));
    return taken;
  }

  // Waits until the server on the port holds exactly these rows of t (in order); what it held last.
  std::string waitRows(int port, const std::string& rows) {
    std::string held;
    waitUntil(seconds(60), [&] {
      held = psql(port, "SELECT string_agg(DISTINCT v, ',' ORDER BY v) FROM t", 10).out;
      return held == rows + "\n";
    });
    return held;
  }

  std::string bindir_;
  std::unique_ptr<ScratchDirectory> scratch_;
  std::filesystem::path dir_;
  std::string dataDir_;
  int port_ = 0;
  std::string url_;
  std::vector<std::unique_ptr<LocalSandbox>> sandboxes_;
};

}  // namespace vexa::e2e
