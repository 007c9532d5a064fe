#include "sandbox/engine/local/local_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "operator/pkg/util/util.h"
#include "platform/codec/json.h"
#include "sandbox/engine/local/local_engine_fixture.h"
#include "sandbox/pg/child_process.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/cluster_users.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {
namespace {

// Every process's command line, as ps shows it.
std::vector<std::string> commandLines() {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Servers of the cluster under the data directory still running, by their postmasters (and pg_ctl runs),
// which name their data directories. The other processes of a server carry only the cluster's name, which
// the same test in another checkout may use at the same time.
std::vector<std::string> serversUnder(const std::string& dataDir, const std::string& clusterPrefix) {
  std::vector<std::string> found;
  for (const std::string& line : commandLines()) {
    if (line.find("postgres") != std::string::npos &&
        line.find(dataDir + "/" + clusterPrefix) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string openSealed(const codec::Bytes& sealed, const std::string& passphrase) {
  if (!sealed) return {};
  auto opened = opsutil::Decrypt(*sealed, passphrase);
  if (opened.error) return {};
  return std::string(opened.plaintext.begin(), opened.plaintext.end());
}

class LocalEngineTest : public LocalEngineFixture {
 protected:
  // Passwords with quotes and backslashes, which must reach SQL and the password files intact.
  static msgs::CreateClusterRequest createRequest(std::string name, int standbys) {
    msgs::CreateClusterRequest request = LocalEngineFixture::createRequest(std::move(name), standbys);
    kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
    database.Password = "app'pass\"word";
    database.CorvanPassword = "corvan-secret-1";
    database.ReplPassword = "repl:secret\\2";
    database.EnableArchiveMode = "Yes";
    database.EnableMonitorMode = "Yes";
    return request;
  }
};

// One real cluster through its whole life: create, use, scale, a restart of the sandbox, delete.
TEST_F(LocalEngineTest, RunsAClusterThroughItsLife) {
  LocalEngine& first = engine();
  msgs::ClusterResponse created = first.create(createRequest("life1", 1));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  ASSERT_GE(created.Results->size(), 3u);
  const int primary = portOf((*created.Results)[1]);
  const int standby = portOf((*created.Results)[2]);
  EXPECT_EQ(state(first, "life1"), "creating");
  first.waitIdle();
  std::string message;
  ASSERT_EQ(state(first, "life1", &message), "running") << message << logged();
  EXPECT_NE(message.find("standby 1 127.0.0.1:" + std::to_string(standby) + " streaming, lag"),
            std::string::npos)
      << message;

  // Written on the primary by the database's owner over scram-sha-256, read on the standby.
  const std::string user = "appuser", password = "app'pass\"word";
  ChildResult written =
      psql(primary, user, password, "CREATE TABLE t (v text); INSERT INTO t VALUES ('hello')");
  ASSERT_TRUE(written.ok()) << written.describe();
  ChildResult read;
  for (int i = 0; i < 400; ++i) {  // replay can lag on a busy machine
    read = psql(standby, user, password, "SELECT v FROM t");
    if (read.ok() && read.output == "hello\n") break;
    ::usleep(50000);
  }
  EXPECT_EQ(read.output, "hello\n") << read.describe();
  EXPECT_FALSE(psql(primary, user, "wrong", "SELECT 1").ok());

  // The sealed monitoring account opens a session that sees replication.
  const std::string monitor = openSealed(created.Credentials.Username, kPassphrase);
  const std::string monitorPassword = openSealed(created.Credentials.Password, kPassphrase);
  ASSERT_FALSE(monitorPassword.empty());
  ChildResult replication;
  for (int i = 0; i < 100; ++i) {  // a standby may be catching up for a moment
    replication = psql(primary, monitor, monitorPassword, "SELECT state FROM pg_stat_replication");
    if (replication.output == "streaming\n") break;
    ::usleep(50000);
  }
  EXPECT_EQ(replication.output, "streaming\n") << replication.describe();

  msgs::ClusterResponse scaled = first.scale({.Name = "life1", .Namespace = "vexa", .StandbyCount = 2});
  ASSERT_EQ(scaled.Status.Code, "ok") << scaled.Status.Msg;
  EXPECT_EQ(state(first, "life1"), "scaling");
  first.waitIdle();
  ASSERT_EQ(state(first, "life1", &message), "running") << message << logged();
  EXPECT_NE(message.find("standby 2"), std::string::npos) << message;

  // No password on any command line, in the sandbox's log or in a server's log.
  const std::string dataDir = first.dataDir();
  const ClusterLayout layout(dataDir, "vexa", "life1");
  std::string logs = logged();
  for (int i = 0; i < 3; ++i) logs += readAll(layout.log(i));
  for (const std::string& secret :
       {password, std::string("corvan-secret-1"), std::string("repl:secret\\2"), monitorPassword}) {
    for (const std::string& line : commandLines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(logs.find(secret), std::string::npos);
  }
  struct stat data {};
  ASSERT_EQ(::stat(layout.node(1).c_str(), &data), 0);
  EXPECT_EQ(data.st_mode & 0777, 0700u);

  // The sandbox dies without stopping anything: the next one adopts the servers that still run.
  const std::string saved = first.saveState();
  engines_.clear();
  ASSERT_EQ(serversUnder(dataDir, "vexa/life1/").size() >= 3, true);
  LocalEngine& second = engine();
  ASSERT_FALSE(second.loadState(saved));
  EXPECT_NE(logged().find("adopted the running server vexa/life1/node2"), std::string::npos) << logged();
  EXPECT_EQ(state(second, "life1"), "running");

  // Stopped (as on SIGTERM), nothing of it runs; the next start brings it back. Another program took the
  // standby's port meanwhile: the standby moves to a free one and show tells so.
  second.stop();
  EXPECT_EQ(serversUnder(dataDir, "vexa/life1/"), std::vector<std::string>{}) << logged();
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of earlier tests of this process, which use the same ports, may still wait out their close.
  const int on = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in taken = loopbackAddress(standby);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&taken), sizeof taken), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(blocker, 1), 0);
  LocalEngine& third = engine();
  ASSERT_FALSE(third.loadState(saved));
  third.waitIdle();
  EXPECT_EQ(state(third, "life1", &message), "running") << message << logged() << readAll(layout.log(1));
  const std::string moved = "node1 moved from 127.0.0.1:" + std::to_string(standby) + " to 127.0.0.1:";
  ASSERT_NE(message.find(moved), std::string::npos) << message;
  const int movedTo = std::stoi(message.substr(message.find(moved) + moved.size()));
  EXPECT_NE(message.find("standby 1 127.0.0.1:" + std::to_string(movedTo) + " streaming"), std::string::npos)
      << message;
  read = psql(movedTo, user, password, "SELECT v FROM t");
  EXPECT_EQ(read.output, "hello\n") << read.describe();
  ::close(blocker);

  // Scaled down, the standby goes, and so does its replication slot, which would hold WAL for ever.
  ASSERT_EQ(third.scale({.Name = "life1", .Namespace = "vexa", .StandbyCount = 1}).Status.Code, "ok");
  third.waitIdle();
  EXPECT_EQ(state(third, "life1", &message), "running") << message;
  EXPECT_FALSE(std::filesystem::exists(layout.node(2)));
  EXPECT_EQ(psql(primary, "corvan", "corvan-secret-1", "SELECT slot_name FROM pg_replication_slots").output,
            "node1\n");

  // Deleted without its data, the cluster can be created again from it, and only when asked to.
  msgs::ClusterResponse deleted = third.remove({.Name = "life1", .Namespace = "vexa", .DeleteData = false});
  ASSERT_EQ(deleted.Status.Code, "ok") << deleted.Status.Msg;
  EXPECT_EQ(serversUnder(dataDir, "vexa/life1/"), std::vector<std::string>{});
  msgs::CreateClusterRequest again = createRequest("life1", 0);
  EXPECT_NE(third.create(again).Status.Msg.find("is kept in"), std::string::npos);
  again.Spec.Database.RestoreData = true;
  msgs::ClusterResponse recreated = third.create(again);
  ASSERT_EQ(recreated.Status.Code, "ok") << recreated.Status.Msg;
  third.waitIdle();
  EXPECT_EQ(state(third, "life1", &message), "running") << message;
  read = psql(portOf((*recreated.Results)[1]), user, password, "SELECT v FROM t");
  EXPECT_EQ(read.output, "hello\n") << read.describe();

  deleted = third.remove({.Name = "life1", .Namespace = "vexa", .DeleteData = true});
  ASSERT_EQ(deleted.Status.Code, "ok") << deleted.Status.Msg;
  EXPECT_EQ(serversUnder(dataDir, "vexa/life1/"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(layout.root()));
  EXPECT_EQ(state(third, "life1"), "(cluster life1 not found in namespace vexa)");
}

// A creation that cannot finish leaves no server running and no half-made data.
TEST_F(LocalEngineTest, FailedCreationsLeaveNothingBehind) {
  // One port for two servers: refused before anything is made. The one port is one that is free now: a port
  // of the test's range may be held for a moment by a connection of another test.
  const int only = choosePort(0, ports_, {}).value_or(ports_.first);
  LocalEngine& narrow = engine({only, only});
  msgs::ClusterResponse refused = narrow.create(createRequest("db2", 1));
  EXPECT_EQ(refused.Status.Code, "error");
  EXPECT_NE(refused.Status.Msg.find("no free port for standby 1"), std::string::npos) << refused.Status.Msg;
  engines_.clear();

  LocalEngine& wide = engine();
  // initdb options that would put the data elsewhere or open TCP without passwords, also as initdb's
  // abbreviations and bundles read them: refused before anything is made.
  for (const char* options :
       {"--pgdata=/tmp/elsewhere", "-D/tmp/elsewhere", "/tmp/elsewhere", "--auth-host=trust", "-Atrust",
        "--auth-h=trust", "-kAtrust", "--no-such-option"}) {
    msgs::CreateClusterRequest request = createRequest("db2", 0);
    request.Spec.Database.InitdbOpts = std::string("--data-checksums ") + options;
    refused = wide.create(request);
    EXPECT_EQ(refused.Status.Code, "error") << options;
    EXPECT_NE(refused.Status.Msg.find("initdbOpts"), std::string::npos) << refused.Status.Msg;
    EXPECT_FALSE(std::filesystem::exists(ClusterLayout(wide.dataDir(), "vexa", "db2").root())) << options;
  }

  // initdb fails: an allowed option with a value it does not know.
  msgs::CreateClusterRequest badOptions = createRequest("db3", 1);
  badOptions.Spec.Database.InitdbOpts = "--data-checksums --encoding=NO_SUCH_ENCODING";
  ASSERT_EQ(wide.create(badOptions).Status.Code, "ok");
  // The standby's port is taken by another program after it was chosen: the standby moves to another.
  // Allowed initdb options, abbreviated and bundled, reach the cluster.
  msgs::CreateClusterRequest withOptions = createRequest("db4", 1);
  withOptions.Spec.Database.InitdbOpts = "-kT english --locale-prov libc";
  msgs::ClusterResponse created = wide.create(withOptions);
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int standbyPort = portOf((*created.Results)[2]);
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connections to the port from an earlier test of this process may still wait out their close.
  const int on = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(standbyPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  wide.waitIdle();
  ::close(blocker);

  std::string moved;
  EXPECT_EQ(state(wide, "db4", &moved), "running") << moved << logged();
  EXPECT_NE(moved.find("standby 1 moved from 127.0.0.1:" + std::to_string(standbyPort) + " to 127.0.0.1:"),
            std::string::npos)
      << moved;
  EXPECT_NE(moved.find(" streaming, lag "), std::string::npos) << moved;
  ChildResult shaped = psql(portOf((*created.Results)[1]), "appuser", "app'pass\"word",
                            "SELECT current_setting('data_checksums') || ' ' || "
                            "current_setting('default_text_search_config') || ' ' || datlocprovider::text "
                            "FROM pg_database WHERE datname = 'app'");
  EXPECT_EQ(shaped.output, "on pg_catalog.english c\n") << shaped.describe();
  for (const auto& [name, reason] :
       std::vector<std::pair<std::string, std::string>>{{"db3", "initdb: exit status 1"}}) {
    SCOPED_TRACE(name);
    std::string message;
    EXPECT_EQ(state(wide, name, &message), "failed");
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    EXPECT_EQ(serversUnder(wide.dataDir(), "vexa/" + name + "/"), std::vector<std::string>{});
    const std::string root = ClusterLayout(wide.dataDir(), "vexa", name).root();
    EXPECT_FALSE(std::filesystem::exists(root));
    // The system user made for it (as root) went with it.
    EXPECT_FALSE(findClusterUser(systemUsers(), root, "vexa", name));
  }
}

TEST_F(LocalEngineTest, RefusesNamesThatAreNotPlainDirectoryNames) {
  LocalEngine& engine = this->engine();
  for (const auto& [namespaceName, name] : std::vector<std::pair<std::string, std::string>>{
           {"vexa", ".."}, {"..", "db1"}, {"vexa", "a/b"}, {"vexa", "DB1"}, {"vexa", ""}, {"vexa", "-db"}}) {
    SCOPED_TRACE(namespaceName + " " + name);
    msgs::CreateClusterRequest request = createRequest(name, 0);
    request.Namespace = namespaceName;
    msgs::ClusterResponse refused = engine.create(request);
    EXPECT_EQ(refused.Status.Code, "error");
    EXPECT_NE(refused.Status.Msg.find("cannot be used by the local engine"), std::string::npos);
    EXPECT_EQ(engine.remove({.Name = name, .Namespace = namespaceName, .DeleteData = true}).Status.Code,
              "error");
  }
  EXPECT_EQ(std::filesystem::directory_iterator(engine.dataDir())->path().filename(), "run");
}

TEST(ChildProcess, RunsAnArgumentVectorWithoutAShell) {
  ChildResult echoed = runChild(
      {.argv = {"/bin/echo", "a; rm -rf /", "$HOME"}, .env = {}, .runAs = {}, .workingDirectory = {}});
  EXPECT_TRUE(echoed.ok());
  EXPECT_EQ(echoed.output, "a; rm -rf / $HOME\n");
  ChildResult missing =
      runChild({.argv = {"/no/such/program"}, .env = {}, .runAs = {}, .workingDirectory = {}});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("run /no/such/program"), std::string::npos) << missing.error;
  ChildResult failed = runChild({.argv = {"/bin/sh", "-c", "echo one; echo two >&2; exit 3"},
                                 .env = {},
                                 .runAs = {},
                                 .workingDirectory = {}});
  EXPECT_EQ(failed.describe(), "exit status 3: one / two");

  // The sandbox's blocked stop signals must not reach a child (a server would ignore pg_ctl stop).
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  ChildResult mask = runChild(
      {.argv = {"/bin/grep", "SigBlk", "/proc/self/status"}, .env = {}, .runAs = {}, .workingDirectory = {}});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(mask.output, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace vexa::sandbox
