// Faults of the local engine seen from outside: servers that die or hang, a sandbox killed in the middle of
// its work or started twice on one data directory, a hostile tar, many background jobs. After each: no
// acknowledged row lost, never two writable primaries, no server or child left behind, the state true.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <iostream>

#include "tests/e2e/local_sandbox.h"

namespace vexa::e2e {
namespace {

using ::testing::HasSubstr;

std::vector<int> portsOf(const ShownCluster& shown) {
  std::vector<int> ports{shown.primaryPort};
  for (const auto& [id, port] : shown.standbys) ports.push_back(port);
  return ports;
}

std::vector<int> standbyPorts(const ShownCluster& shown) {
  std::vector<int> ports;
  for (const auto& [id, port] : shown.standbys) ports.push_back(port);
  return ports;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The flag is parsed like the other spans, and the help names it.
TEST(LocalEngineFaultsFlags, TheFailoverDelayIsASettingOfItsOwn) {
  ScratchDirectory scratch;
  EXPECT_NE(runProgram(VEXA_SANDBOX_BINARY, {"--help"}, scratch.path()).out.find("  --failover-after "),
            std::string::npos)
      << "the help does not name --failover-after";
  const Outcome wrong = runProgram(
      VEXA_SANDBOX_BINARY, {"--plain", "--engine", "local", "--failover-after", "soon"}, scratch.path());
  EXPECT_EQ(wrong.status, 2);
  EXPECT_THAT(wrong.err, HasSubstr("--failover-after"));
  EXPECT_THAT(wrong.err, HasSubstr("soon"));
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

using LocalEngineFaults = LocalSandboxTest;

// A primary that pauses briefly keeps its place; one that hangs or dies is replaced in about the detection
// time; then scaling down and up again after the failovers keeps the right servers: the primary and the
// lower ids stay, new standbys take ids never used, every row reaches every server.
TEST_F(LocalEngineFaults, HungAndKilledPrimariesFailOverAndScalingAfterwardsKeepsEveryServerAndRow) {
  constexpr double kDetection = 2;  // the default: this sandbox runs without --failover-after
  LocalSandbox& sandbox = start();
  ASSERT_FALSE(sandbox.url().empty()) << sandbox.log();
  ShownCluster shown = createRunning("ha1", 3, true);
  ASSERT_EQ(shown.state, "running") << shown.text << sandbox.log();
  ASSERT_EQ(shown.streaming, 3) << shown.text;
  std::set<int> idsEver{0};
  for (const auto& [id, port] : shown.standbys) idsEver.insert(id);
  ASSERT_EQ(psql(shown.primaryPort, "CREATE TABLE t (v text); INSERT INTO t VALUES ('1 before')").status, 0);

  {
    SCOPED_TRACE("a pause well under the detection time");
    const pid_t postmaster = postmasterOn("ha1", shown.primaryPort);
    ASSERT_NE(postmaster, 0);
    ::kill(postmaster, SIGSTOP);
    std::this_thread::sleep_for(milliseconds(500));
    ::kill(postmaster, SIGCONT);
    std::set<std::string> seen;
    const auto end = Clock::now() + seconds(static_cast<int>(kDetection) + 4);
    while (Clock::now() < end) {
      const ShownCluster now = show("ha1");
      seen.insert(now.state);
      if (!now.state.empty() && now.state != "running") break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(seen, std::set<std::string>{"running"}) << show("ha1").text;
    const ShownCluster after = show("ha1");
    EXPECT_EQ(after.primaryPort, shown.primaryPort) << after.text;
    EXPECT_EQ(psql(shown.primaryPort, "INSERT INTO t VALUES ('2 after a pause')").status, 0);
  }

  for (const int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal == SIGSTOP ? "a hung primary" : "a killed primary");
    const pid_t postmaster = postmasterOn("ha1", shown.primaryPort);
    ASSERT_NE(postmaster, 0);
    const auto start = Clock::now();
    ::kill(postmaster, signal);
    const int taken = writeAnywhere(standbyPorts(shown),
                                    signal == SIGSTOP ? "3 after a hang" : "4 after a kill", seconds(90));
    const double took = secondsSince(start);
    std::cout << (signal == SIGSTOP ? "hung" : "killed") << " primary: a standby took a write after " << took
              << " s\n";
    ASSERT_NE(taken, 0) << show("ha1").text << sandbox.log();
    EXPECT_LE(took, kDetection + 8);
    // A hung old primary is fenced for good; released now, it must not take writes.
    ::kill(postmaster, SIGCONT);
    std::set<std::string> seen;
    const ShownCluster before = shown;
    shown = waitRunning("ha1", 3, &seen);
    ASSERT_EQ(shown.state, "running") << shown.text << sandbox.log();
    EXPECT_EQ(shown.primaryPort, taken) << shown.text;
    EXPECT_TRUE(seen.contains("rebuilding")) << ::testing::PrintToString(seen);
    EXPECT_EQ(writable(portsOf(shown)), std::vector<int>{taken});
    // The old primary is back as a standby on its port.
    const std::vector<int> standbys = standbyPorts(shown);
    EXPECT_NE(std::find(standbys.begin(), standbys.end(), before.primaryPort), standbys.end()) << shown.text;
    for (const auto& [id, port] : shown.standbys) idsEver.insert(id);
  }

  {
    SCOPED_TRACE("scale 3 -> 2 after the failovers");
    const int highest = shown.standbys.rbegin()->first;
    const Outcome scaled = vexactl({"scale", "cluster", "ha1", "-c", "2"});
    EXPECT_EQ(scaled.status, 0) << scaled.out;
    const ShownCluster down = waitRunning("ha1", 2);
    ASSERT_EQ(down.state, "running") << down.text << sandbox.log();
    EXPECT_EQ(down.primaryPort, shown.primaryPort) << down.text;
    std::map<int, int> expected = shown.standbys;
    expected.erase(highest);
    EXPECT_EQ(down.standbys, expected) << down.text;
    shown = down;
  }
  {
    SCOPED_TRACE("scale 2 -> 3");
    const Outcome scaled = vexactl({"scale", "cluster", "ha1", "-c", "3"});
    EXPECT_EQ(scaled.status, 0) << scaled.out;
    const ShownCluster up = waitRunning("ha1", 3);
    ASSERT_EQ(up.state, "running") << up.text << sandbox.log();
    EXPECT_EQ(up.primaryPort, shown.primaryPort) << up.text;
    for (const auto& [id, port] : up.standbys) {
      if (!shown.standbys.contains(id)) {
        EXPECT_GT(id, *idsEver.rbegin()) << "a new standby took an old id";
      }
    }
    shown = up;
  }

  // Every server runs, under its own directory, and holds every acknowledged row.
  const std::map<int, RunningNode> nodes = runningNodes("ha1");
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_EQ(serversUnder(dataDir_).size(), 4u) << describe(serversUnder(dataDir_));
  for (const auto& [id, port] : shown.standbys) {
    EXPECT_TRUE(nodes.contains(id) && nodes.at(id).port == port)
        << "standby " << id << " is not where show says";
  }
  EXPECT_EQ(writable(portsOf(shown)), std::vector<int>{shown.primaryPort});
  ASSERT_EQ(psql(shown.primaryPort, "INSERT INTO t VALUES ('5 after scaling')").status, 0);
  for (const int port : portsOf(shown)) {
    EXPECT_EQ(waitRows(port, "1 before,2 after a pause,3 after a hang,4 after a kill,5 after scaling"),
              "1 before,2 after a pause,3 after a hang,4 after a kill,5 after scaling\n")
        << "on port " << port;
  }
  EXPECT_EQ(sandbox.end(SIGTERM), 0) << sandbox.log();
  EXPECT_EQ(describe(serversUnder(dataDir_)), "");
}

// The failover's intent outlives the sandbox: killed while one is under way, the next start completes it,
// and at no moment do two servers take writes.
TEST_F(LocalEngineFaults, ASandboxKilledInTheMiddleOfAFailoverCompletesItOnTheNextStart) {
  const std::vector<std::string> flags = failoverAfter("1");
  auto sandbox = std::make_unique<LocalSandbox>(dir_, dir_ / "sandbox-1.log", flags);
  url_ = sandbox->url();
  ASSERT_FALSE(url_.empty()) << sandbox->log();
  const ShownCluster shown = createRunning("ha2", 2, true);
  ASSERT_EQ(shown.state, "running") << shown.text << sandbox->log();
  ASSERT_EQ(psql(shown.primaryPort, "CREATE TABLE t (v text); INSERT INTO t VALUES ('acknowledged')").status,
            0);
  const std::vector<int> ports = portsOf(shown);

  // A stopped standby answers no question, so the failover waits on it.
  const pid_t slow = postmasterOn("ha2", shown.standbys.begin()->second);
  const pid_t primary = postmasterOn("ha2", shown.primaryPort);
  ASSERT_NE(slow, 0);
  ASSERT_NE(primary, 0);
  ::kill(slow, SIGSTOP);
  ::kill(primary, SIGKILL);
  const bool failingOver = waitUntil(
      seconds(60), [&] { return show("ha2").state == "failing over"; }, milliseconds(20));
  sandbox->end(SIGKILL);
  ::kill(slow, SIGCONT);
  ASSERT_TRUE(failingOver) << sandbox->log();

  sandbox = std::make_unique<LocalSandbox>(dir_, dir_ / "sandbox-2.log", flags);
  url_ = sandbox->url();
  ASSERT_FALSE(url_.empty()) << sandbox->log();
  const auto start = Clock::now();
  // Two writable servers at any check is the fault this test is for.
  std::size_t mostWritable = 0;
  const bool primaryBack = waitUntil(seconds(60), [&] {
    mostWritable = std::max(mostWritable, writable(ports).size());
    return mostWritable > 0;
  });
  EXPECT_TRUE(primaryBack) << show("ha2").text << sandbox->log();
  std::cout << "a writable primary " << secondsSince(start) << " s after the restart\n";
  const ShownCluster after = waitRunning("ha2", 2);
  EXPECT_EQ(after.state, "running") << after.text << sandbox->log();
  mostWritable = std::max(mostWritable, writable(ports).size());
  EXPECT_EQ(mostWritable, 1u);
  const std::vector<int> primaries = writable(ports);
  ASSERT_EQ(primaries.size(), 1u);
  EXPECT_NE(primaries.front(), shown.primaryPort) << "the fenced primary took writes again";
  EXPECT_EQ(after.primaryPort, primaries.front()) << after.text;
  EXPECT_EQ(waitRows(primaries.front(), "acknowledged"), "acknowledged\n");
  EXPECT_EQ(sandbox->end(SIGTERM), 0) << sandbox->log();
}

// A second sandbox on a data directory in use stops before it touches anything, whichever state file it is
// given; the first one's servers run on undisturbed.
TEST_F(LocalEngineFaults, ASecondSandboxOnTheSameDataDirectoryIsRefused) {
  LocalSandbox& first = start();
  ASSERT_FALSE(first.url().empty()) << first.log();
  const ShownCluster shown = createRunning("one", 0, false);
  ASSERT_EQ(shown.state, "running") << shown.text << first.log();
  ASSERT_EQ(psql(shown.primaryPort, "CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')").status, 0);
  const pid_t postmaster = postmasterOn("one", shown.primaryPort);
  ASSERT_NE(postmaster, 0);
  const std::string expected = "data directory " + dataDir_ + " is in use by another vexa-sandbox (pid " +
                               std::to_string(first.pid()) + ")";

  for (const std::string state : {"state.json", "state-2.json"}) {
    SCOPED_TRACE(state);
    LocalSandbox second(dir_, dir_ / ("second-" + state + ".log"), {}, state);
    EXPECT_TRUE(second.url().empty()) << "it serves: " << second.log();
    EXPECT_NE(second.end(SIGTERM), 0);
    EXPECT_THAT(second.log(), HasSubstr(expected));
    EXPECT_EQ(postmasterOn("one", shown.primaryPort), postmaster) << "the first sandbox's server was touched";
  }
  EXPECT_EQ(show("one").state, "running");
  EXPECT_EQ(psql(shown.primaryPort, "SELECT v FROM t").out, "kept\n");
  EXPECT_EQ(first.end(SIGTERM), 0) << first.log();
  EXPECT_EQ(describe(serversUnder(dataDir_)), "");
}

// A tar whose PG_VERSION is a FIFO must not hang the create, the delete after it or the sandbox's shutdown.
TEST_F(LocalEngineFaults, AFifoInABaseBackupTarHangsNothing) {
  const std::filesystem::path tar = dir_ / "fifo.tar";
  const Outcome made =
      runProgram("/usr/bin/python3",
                 {"-c",
                  "import sys, tarfile\n"
                  "with tarfile.open(sys.argv[1], 'w') as out:\n"
                  "  for name in ('base', 'global', 'pg_wal'):\n"
                  "    d = tarfile.TarInfo(name); d.type = tarfile.DIRTYPE; d.mode = 0o700\n"
                  "    out.addfile(d)\n"
                  "  f = tarfile.TarInfo('PG_VERSION'); f.type = tarfile.FIFOTYPE; f.mode = 0o600\n"
                  "  out.addfile(f)\n",
                  tar.string()},
                 dir_, {}, 30);
  if (made.status != 0) GTEST_SKIP() << "python3 cannot make the tar: " << made.err;
  LocalSandbox& sandbox = start();
  ASSERT_FALSE(sandbox.url().empty()) << sandbox.log();
  manifest("fifo", 0, false);

  const auto started = Clock::now();
  const Outcome created = vexactl({"create", "cluster", "fifo", "-f", "fifo.yaml", "-b", tar.string()}, 60);
  bool ended = created.status != 0 || created.out.find("Error:") != std::string::npos;
  if (!ended) {
    ended = waitUntil(seconds(60) - (Clock::now() - started), [&] { return show("fifo").state == "failed"; });
  }
  EXPECT_TRUE(ended) << "neither refused nor failed within a minute: " << created.out << show("fifo").text;
  std::cout << "the FIFO tar: " << (created.status != 0 ? "refused" : "failed") << " after "
            << secondsSince(started) << " s: " << created.out << "\n";

  const Outcome deleted = vexactl({"delete", "cluster", "fifo", "-d"}, 60);
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_EQ(show("fifo").state, "") << "still listed after the delete";
  const auto stopping = Clock::now();
  EXPECT_EQ(sandbox.end(SIGTERM, seconds(30)), 0) << sandbox.log();
  std::cout << "SIGTERM to exit: " << secondsSince(stopping) << " s\n";
  EXPECT_EQ(describe(childrenLeftBehind(dataDir_, {})), "");
  EXPECT_EQ(describe(serversUnder(dataDir_)), "");
}

// The state of the backup of the cluster with the id ("running", "completed", "failed"), "" when not listed.
std::string backupState(const std::string& listing, const std::string& id) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(id + " ")) continue;
    for (const char* state : {"running", "completed", "failed"}) {
      if (line.find(std::string("  ") + state) != std::string::npos) return state;
    }
  }
  return {};
}

// The id in the answer "Backup ID of cluster NAME started ...".
std::string backupId(const std::string& answer) {
  std::smatch match;
  return std::regex_search(answer, match, std::regex("Backup ([^ ]+) of cluster")) ? match[1].str() : "?";
}

// Many background jobs leave the sandbox's address space as it was; the children of a job die with the
// sandbox instead of running on unowned.
TEST_F(LocalEngineFaults, BackgroundBackupsStayBoundedAndDieWithTheSandbox) {
  LocalSandbox& sandbox = start();
  ASSERT_FALSE(sandbox.url().empty()) << sandbox.log();
  const ShownCluster shown = createRunning("jobs", 0, false);
  ASSERT_EQ(shown.state, "running") << shown.text << sandbox.log();
  ASSERT_EQ(psql(shown.primaryPort, "CREATE TABLE t (v text); INSERT INTO t VALUES ('some data')").status, 0);

  long first = 0;
  std::set<std::string> statesDuringABackup;
  for (int i = 0; i < 20; ++i) {
    const Outcome started = vexactl({"backup", "cluster", "jobs", "-b", "2"});
    ASSERT_EQ(started.status, 0) << started.out;
    const std::string id = backupId(started.out);
    std::string state;
    waitUntil(seconds(120), [&] {
      if (i == 0) statesDuringABackup.insert(show("jobs").state);
      state = backupState(vexactl({"show", "backups", "jobs"}).out, id);
      return state == "completed" || state == "failed";
    });
    ASSERT_EQ(state, "completed") << vexactl({"show", "backups", "jobs"}).out << sandbox.log();
    if (i == 0) first = addressSpaceKiB(sandbox.pid());
  }
  const long last = addressSpaceKiB(sandbox.pid());
  std::cout << "VmSize after the first backup " << first << " KiB, after the 20th " << last << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizers' allocator keeps freed memory in quarantine, so there the address space grows anyway.)
  EXPECT_LE(last, first + 64 * 1024);
#endif
  EXPECT_TRUE(statesDuringABackup.contains("backing up")) << ::testing::PrintToString(statesDuringABackup);

  // A backup held up by a busy server: with its checkpointer stopped, the fast checkpoint that starts the
  // copy waits, so pg_basebackup is still at work whenever the sandbox dies.
  ASSERT_EQ(psql(shown.primaryPort, "CREATE TABLE big AS SELECT g FROM generate_series(1, 50000) g").status,
            0);
  const pid_t postmaster = postmasterOn("jobs", shown.primaryPort);
  pid_t checkpointer = 0;
  for (const ProcessEntry& process : processes()) {
    if (process.parent == postmaster && process.commandLine.find("checkpointer") != std::string::npos) {
      checkpointer = process.pid;
    }
  }
  ASSERT_NE(checkpointer, 0) << describe(processes());
  const std::unique_ptr<pid_t, void (*)(pid_t*)> released(&checkpointer,
                                                          [](pid_t* pid) { ::kill(*pid, SIGCONT); });
  ::kill(checkpointer, SIGSTOP);
  const Outcome started = vexactl({"backup", "cluster", "jobs"});
  ASSERT_EQ(started.status, 0) << started.out;
  const bool copying = waitUntil(
      seconds(30),
      [&] {
        for (const ProcessEntry& child : childrenLeftBehind(dataDir_, {})) {
          if (child.program == "pg_basebackup") return true;
        }
        return false;
      },
      milliseconds(20));
  std::this_thread::sleep_for(milliseconds(500));
  const std::vector<ProcessEntry> before = childrenLeftBehind(dataDir_, {shown.primaryPort});
  EXPECT_EQ(sandbox.end(SIGKILL), -1);
  EXPECT_TRUE(copying) << "no pg_basebackup was seen";
  std::cout << "children at the kill:\n" << describe(before);
  std::vector<ProcessEntry> left;
  waitUntil(seconds(3), [&] {
    left = childrenLeftBehind(dataDir_, {shown.primaryPort});
    return left.empty();
  });
  EXPECT_EQ(describe(left), "");
  ::kill(checkpointer, SIGCONT);

  // The next sandbox takes the server over and tells the backup that was cut short.
  LocalSandbox& next = start();
  ASSERT_FALSE(next.url().empty()) << next.log();
  const std::string id = backupId(started.out);
  EXPECT_EQ(backupState(vexactl({"show", "backups", "jobs"}).out, id), "failed");
  EXPECT_EQ(psql(shown.primaryPort, "SELECT count(*) FROM big").out, "50000\n");
  EXPECT_EQ(next.end(SIGTERM), 0) << next.log();
  EXPECT_EQ(describe(serversUnder(dataDir_)), "");
}

}  // namespace
}  // namespace vexa::e2e
