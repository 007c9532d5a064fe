#include "sandbox/pg/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Whether the process runs (a zombie, killed and not yet reaped by whoever adopted it, does not).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits a few seconds at most for every process to end; the ones still alive then.
std::vector<pid_t> survivors(const std::vector<pid_t>& pids) {
  std::vector<pid_t> left = pids;
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::erase_if(left, [](pid_t pid) { return !alive(pid); });
    if (!left.empty()) std::this_thread::sleep_for(50ms);
  }
  return left;
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// The processes whose command line holds `needle`.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos && alive(std::stoi(name)))
      found.push_back(std::stoi(name));
  }
  return found;
}

bool waitForFile(const std::string& file, std::size_t lines) {
  for (int i = 0; i < 200; ++i) {
    if (pidsIn(file).size() >= lines) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/vexa-child-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A shell that writes its own pid and that of a background sleep into `pids`, then sleeps itself:
  // a program with a descendant, as pg_basebackup has its WAL streamer.
  ChildRequest family(std::chrono::milliseconds limit) const {
    return {.argv = {"/bin/sh", "-c",
                     "sleep 100 & echo $! >> " + pids() + "; echo $$ >> " + pids() +
                         "; echo started; echo waiting >&2; sleep 100"},
            .env = {"PATH=/usr/bin:/bin"},
            .runAs = {},
            .workingDirectory = {},
            .timeLimit = limit};
  }
  std::string pids() const { return dir_ + "/pids"; }

  std::string dir_;
};

TEST_F(ChildProcessTest, TimeLimitKillsTheProgramWithAllItStarted) {
  ChildResult result = runChild(family(300ms));
  EXPECT_TRUE(result.started) << result.error;
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.end, ChildEnd::TimeLimit);
  EXPECT_GE(result.ran, 300ms);
  EXPECT_TRUE(result.describe().starts_with("stopped at its time limit after 0.")) << result.describe();
  EXPECT_TRUE(result.describe().ends_with(" s: started / waiting")) << result.describe();
  const std::vector<pid_t> family = pidsIn(pids());
  ASSERT_EQ(family.size(), 2u);
  EXPECT_EQ(survivors(family), std::vector<pid_t>{});

  // A program that ends in time is not touched by its limit, and the call ends with it, even when what it
  // left running (a daemon on its way to its own session) holds the output open.
  const std::string leftover = dir_ + "/leftover";
  ChildResult quick =
      runChild({.argv = {"/bin/sh", "-c", "sleep 100 & echo $! > " + leftover + "; echo done; exit 4"},
                .env = {},
                .runAs = {},
                .workingDirectory = {},
                .timeLimit = 100s});
  EXPECT_EQ(quick.end, ChildEnd::Exited);
  EXPECT_EQ(quick.describe(), "exit status 4: done");
  const std::vector<pid_t> left = pidsIn(leftover);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(alive(left[0]));
  ::kill(left[0], SIGKILL);
}

// The sandbox killed outright (SIGKILL runs no code of its own): its child and the child's descendants end
// within seconds all the same.
TEST_F(ChildProcessTest, ChildrenDieWithTheSandbox) {
  const pid_t sandbox = ::fork();
  ASSERT_GE(sandbox, 0);
  if (sandbox == 0) {
    runChild(family(100s));
    ::_exit(0);
  }
  const bool started = waitForFile(pids(), 2);
  ::kill(sandbox, SIGKILL);
  ::waitpid(sandbox, nullptr, 0);
  ASSERT_TRUE(started);
  const std::vector<pid_t> family = pidsIn(pids());
  EXPECT_EQ(survivors(family), std::vector<pid_t>{});
}

TEST_F(ChildProcessTest, KeepsTheEndOfTheOutput) {
  // About 190 KiB: the end, which tells what went wrong, is what is kept.
  ChildResult result =
      runChild({.argv = {"/usr/bin/seq", "1", "30000"}, .env = {}, .runAs = {}, .workingDirectory = {}});
  ASSERT_TRUE(result.ok()) << result.describe();
  EXPECT_EQ(result.output.size(), 64u * 1024);
  EXPECT_TRUE(result.output.ends_with("\n29998\n29999\n30000\n"));
  EXPECT_EQ(result.describe(), "exit status 0: 29998 / 29999 / 30000");
}

TEST_F(ChildProcessTest, TerminateChildrenEndsThoseUnderWay) {
  ChildResult stopped;
  std::thread job([&] { stopped = runChild(family(100s)); });
  const bool started = waitForFile(pids(), 2);
  terminateChildren();
  job.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(stopped.end, ChildEnd::SandboxStops);
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.describe(), "stopped because the sandbox is stopping: started / waiting");
  EXPECT_EQ(survivors(pidsIn(pids())), std::vector<pid_t>{});
  // Children started afterwards run as usual (the servers are stopped by children after the jobs).
  EXPECT_TRUE(runChild({.argv = {"/bin/true"}, .env = {}, .runAs = {}, .workingDirectory = {}}).ok());
}

TEST(PgCommandsTimeLimits, EveryProgramHasOne) {
  // Long for the programs that copy or load a cluster, short for the others, and never unbounded.
  struct Case {
    const char* program;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
  };
  const Case cases[] = {
      {"pg_basebackup", 1h, 24h}, {"pg_dump", 1h, 24h},  {"pg_restore", 1h, 24h},
      {"initdb", 1min, 30min},    {"pg_ctl", 61s, 5min}, {"something-else", 1min, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_GE(timeLimitOf(c.program), c.atLeast);
    EXPECT_LE(timeLimitOf(c.program), c.atMost);
  }
}

// The servers must outlive the sandbox, to be adopted by the next one: pg_ctl start detaches the postmaster
// into a session of its own, so neither the end of pg_ctl's group nor the sandbox's death reaches it.
TEST_F(ChildProcessTest, ServersStartedByPgCtlOutliveTheirGroup) {
  std::string reason;
  const auto bindir = findPgBindir("", reason);
  if (!bindir) GTEST_SKIP() << reason;
  std::optional<RunAs> runAs;
  if (::geteuid() == 0) {
    runAs = lookupUser("postgres", reason);
    if (!runAs) GTEST_SKIP() << reason;
    ::chmod(dir_.c_str(), 0755);
  }
  const PgCommands commands(*bindir, runAs);
  const std::string data = dir_ + "/data";
  const std::string run = dir_ + "/run";  // the socket and the log, where the servers' user can write
  ASSERT_FALSE(makePrivateDirectory(data, runAs));
  ASSERT_FALSE(makePrivateDirectory(run, runAs));
  ChildResult made = commands.initdb(data, "postgres", "", {});
  ASSERT_TRUE(made.ok()) << made.describe();
  // No TCP at all, and the socket in the test's own directory: nothing to share with other tests.
  ASSERT_FALSE(appendToFile(data + "/postgresql.conf",
                            "listen_addresses = ''\nunix_socket_directories = '" + run + "'\n"));
  const std::string log = run + "/server.log";

  ChildResult started = commands.start(data, log);
  ASSERT_TRUE(started.ok()) << started.describe();
  EXPECT_TRUE(commands.running(data));
  ChildResult stopped = commands.stop(data);
  ASSERT_TRUE(stopped.ok()) << stopped.describe();

  // The sandbox killed while pg_ctl waits for the server: the server goes on.
  const pid_t sandbox = ::fork();
  ASSERT_GE(sandbox, 0);
  if (sandbox == 0) {
    commands.start(data, log);
    ::_exit(0);
  }
  bool pidFile = false;
  for (int i = 0; i < 400 && !pidFile; ++i) {
    pidFile = std::filesystem::exists(data + "/postmaster.pid");
    if (!pidFile) std::this_thread::sleep_for(5ms);
  }
  ::kill(sandbox, SIGKILL);
  ::waitpid(sandbox, nullptr, 0);
  ASSERT_TRUE(pidFile);
  // pg_ctl's group ends with the sandbox (it would otherwise wait on); the server is not in it.
  const std::string pgCtl = "pg_ctl\0start\0--pgdata="s + data;
  for (int i = 0; i < 100 && !processesWith(pgCtl).empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(processesWith(pgCtl), std::vector<pid_t>{});
  EXPECT_TRUE(commands.running(data));
  stopped = commands.stop(data);
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
}

}  // namespace
}  // namespace vexa::sandbox
