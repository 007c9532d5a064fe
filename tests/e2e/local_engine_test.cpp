// vexactl against vexa-sandbox --engine local: real PostgreSQL servers on this machine, over mutual TLS.
// One cluster serves every check: what users do with it, what the sandbox leaves running (after SIGKILL,
// SIGTERM and a delete) and where passwords appear.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/pg/cluster_users.h"
#include "sandbox/pg/cluster_users_cleanup.h"
#include "sandbox/pg/pg_commands.h"
#include "tests/e2e/local_sandbox.h"
#include "tests/e2e/process.h"

namespace vexa::e2e {
namespace {

// Every process's command line, as ps shows it.
std::string allCommandLines() {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string line = fileText(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty()) all += line + "\n";
  }
  return all;
}

// The database servers under the data directory that run, counted by their postmasters, which name their data
// directories (the other processes carry only the cluster's name, which other tests may use at the same
// time).
int serversRunning(const std::string& dataDir) {
  const std::string all = allCommandLines();
  int count = 0;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("postgres") != std::string::npos && line.find(dataDir + "/") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// vexa-sandbox --engine local on the test's data directory, with ports of the test's own, outside the range
// the kernel gives outgoing connections: a test beside it must not take one while this test's sandbox is
// down.
std::unique_ptr<LocalSandbox> startSandbox(const std::filesystem::path& dir, const std::string& logName) {
  const int first = 61000 + static_cast<int>(::getpid() % 400) * 10;
  return std::make_unique<LocalSandbox>(
      dir, dir / logName,
      std::vector<std::string>{"--ports", std::to_string(first) + "-" + std::to_string(first + 9)});
}

int portAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label + " on 127.0.0.1:");
  if (at == std::string::npos) return 0;
  return std::stoi(text.substr(at + label.size() + 14));
}

TEST(LocalEngine, RealClustersThroughVexactl) {
  std::string reason;
  const auto bindir = sandbox::findPgBindir("", reason);
  if (!bindir) GTEST_SKIP() << reason;
  ScratchDirectory scratch;
  const std::filesystem::path dir = scratch.path();
  // The clusters' users get through to the data directory; they go before the directory does, whatever
  // the test's end (the sandbox, made after this, has stopped their servers by then).
  ::chmod(dir.c_str(), 0755);
  struct UsersGone {
    std::string dir;
    ~UsersGone() { sandbox::removeTestClusterUsers(dir); }
  } usersGone{dir.string()};
  std::ofstream(dir / "passphrase") << "local passphrase\n";
  ASSERT_EQ(runProgram(VEXA_SANDBOX_BINARY,
                       {"init", dir.string(), "--passphrase-file", (dir / "passphrase").string()}, dir)
                .status,
            0);
  std::ofstream(dir / "db1.yaml") << "database:\n"
                                     "  image: vexa/server\n"
                                     "  imageTag: \"15\"\n"
                                     "  standbyCount: 1\n"
                                     "  name: appdb\n"
                                     "  user: app\n"
                                     "  password: app-secret-7\n"
                                     "  corvanPassword: corvan-secret-7\n"
                                     "  replPassword: repl-secret-7\n"
                                     "  localeParameter: C.UTF-8\n"
                                     "  enableArchiveMode: \"Yes\"\n"
                                     "  enableMonitorMode: \"Yes\"\n";
  const std::string dataDir = (dir / "data").string();
  auto sandbox = startSandbox(dir, "sandbox-1.log");
  ASSERT_FALSE(sandbox->url().empty()) << sandbox->log();
  std::string url = sandbox->url();
  const auto vexactl = [&](const std::vector<std::string>& words) {
    return runProgram(VEXACTL_BINARY, words, dir, {"PATH=/usr/bin:/bin", "APISERVER_URL=" + url});
  };
  const auto waitRunning = [&](const std::string& name) {
    std::string out;
    for (int i = 0; i < 600; ++i) {
      out = vexactl({"show", "cluster", name}).out;
      if (out.find("state: running") != std::string::npos || out.find("state: failed") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return out;
  };
  const auto psql = [&](int port, const std::string& user, const std::string& password,
                        const std::string& sql) {
    std::ofstream(dir / "client.pass") << "127.0.0.1:" << port << ":*:" << user << ":" << password << "\n";
    ::chmod((dir / "client.pass").c_str(), 0600);
    return runProgram(
        *bindir + "/psql",
        {"--no-psqlrc", "--host=127.0.0.1", "--port=" + std::to_string(port), "--username=" + user,
         "--dbname=appdb", "--tuples-only", "--no-align", "--command=" + sql},
        dir, {"PGPASSFILE=" + (dir / "client.pass").string(), "PGCONNECT_TIMEOUT=5"});
  };

  // Names that would leave the data directory are refused before anything is made.
  const Outcome dotted = vexactl({"create", "cluster", "..", "-f", "db1.yaml"});
  EXPECT_EQ(dotted.status, 2);
  EXPECT_NE(dotted.out.find("cannot be used by the local engine"), std::string::npos) << dotted.out;

  const Outcome created = vexactl({"create", "cluster", "db1", "-f", "db1.yaml"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  const int primary = portAfter(created.out, "Primary");
  const int standby = portAfter(created.out, "Standby 1");
  ASSERT_NE(primary, 0) << created.out;
  ASSERT_NE(standby, 0) << created.out;
  std::string shown = waitRunning("db1");
  ASSERT_NE(shown.find("state: running"), std::string::npos) << shown << sandbox->log();
  EXPECT_NE(shown.find("streaming, lag"), std::string::npos) << shown;

  // A row written on the primary is read on the standby.
  const Outcome written =
      psql(primary, "app", "app-secret-7", "CREATE TABLE t (v text); INSERT INTO t VALUES ('hi')");
  ASSERT_EQ(written.status, 0) << written.err;
  Outcome read;
  for (int i = 0; i < 100 && read.out != "hi\n"; ++i) {
    read = psql(standby, "app", "app-secret-7", "SELECT v FROM t");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read.out, "hi\n") << read.err;

  // The monitoring line of .zelmoserverpass opens a session that sees the standby streaming.
  std::string line;
  std::getline(std::ifstream(dir / ".zelmoserverpass") >> std::ws, line);
  ASSERT_TRUE(line.starts_with("vexa:zelmo:")) << line;
  const std::string monitorPassword = line.substr(std::string("vexa:zelmo:").size());
  const Outcome monitored = psql(primary, "zelmo", monitorPassword, "SELECT state FROM pg_stat_replication");
  EXPECT_EQ(monitored.out, "streaming\n") << monitored.err;

  const Outcome scaled = vexactl({"scale", "cluster", "db1", "-c", "2"});
  EXPECT_EQ(scaled.status, 0) << scaled.out;
  shown = waitRunning("db1");
  EXPECT_NE(shown.find("standby 2 127.0.0.1:"), std::string::npos) << shown;

  // Killed, the sandbox leaves its servers running; the next one adopts them.
  EXPECT_EQ(sandbox->end(SIGKILL), -1);
  EXPECT_EQ(serversRunning(dataDir) >= 3, true);
  sandbox = startSandbox(dir, "sandbox-2.log");
  url = sandbox->url();
  EXPECT_NE(sandbox->log().find("adopted the running server vexa/db1/node0"), std::string::npos)
      << sandbox->log();
  EXPECT_NE(vexactl({"show", "cluster", "db1"}).out.find("state: running"), std::string::npos);

  // No password on a command line or in the sandbox's output (its log and access log).
  const std::string commandLines = allCommandLines();
  const std::string logs = fileText(dir / "sandbox-1.log") + sandbox->log();
  for (const std::string& secret : {std::string("app-secret-7"), std::string("corvan-secret-7"),
                                    std::string("repl-secret-7"), monitorPassword}) {
    EXPECT_EQ(commandLines.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }

  // SIGTERM stops every server; the next start brings them back.
  EXPECT_EQ(sandbox->end(SIGTERM), 0);
  EXPECT_EQ(serversRunning(dataDir), 0) << allCommandLines();
  sandbox = startSandbox(dir, "sandbox-3.log");
  url = sandbox->url();
  shown = waitRunning("db1");
  EXPECT_NE(shown.find("state: running"), std::string::npos) << shown << sandbox->log();

  // As root the cluster has a system user of its own, which goes with its data.
  const std::string clusterRoot = (dir / "data" / "vexa" / "db1").string();
  auto usersOfCluster = [&] {
    std::vector<std::string> names;
    for (const sandbox::SystemUser& user : sandbox::systemUsers()) {
      if (sandbox::isClusterUser(user) && user.home == clusterRoot) names.push_back(user.name);
    }
    return names;
  };
  if (::geteuid() == 0) {
    EXPECT_EQ(usersOfCluster().size(), 1u);
  }
  const Outcome deleted = vexactl({"delete", "cluster", "db1", "-d"});
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_EQ(serversRunning(dataDir), 0) << allCommandLines();
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "vexa" / "db1"));
  EXPECT_TRUE(usersOfCluster().empty()) << deleted.out;
}

}  // namespace
}  // namespace vexa::e2e
