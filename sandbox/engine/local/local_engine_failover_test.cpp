#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/codec/json.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_fixture.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/failover.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/query_router.h"

namespace vexa::sandbox {
namespace {

TEST(Failover, SynchronousNamesAndConninfoAreQuoted) {
  EXPECT_EQ(synchronousStandbyNames({"ns/a/node1", "x\"y"}), "ANY 1 (\"ns/a/node1\", \"x\"\"y\")");
  EXPECT_EQ(replicationConninfo(5433, "re'pl\\u", "/d/repl.pass"),
            "host=127.0.0.1 port=5433 user='re\\'pl\\\\u' passfile='/d/repl.pass'");
  EXPECT_EQ(mostAdvanced({}), std::nullopt);
  const auto best = mostAdvanced({{1, 10, 500}, {2, 11, 900}, {3, 12, 900}});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->index, 2);
}

class FailoverTest : public LocalEngineFixture {
 protected:
  void SetUp() override {
    LocalEngineFixture::SetUp();
    if (IsSkipped()) return;
    std::string reason;
    if (!findPgbouncer(reason)) GTEST_SKIP() << reason;
  }

  std::string readLog(const std::string& name) {
    std::ifstream in(root_ + "/data/vexa/ha1/logs/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static msgs::CreateClusterRequest haRequest(std::string name, int standbys) {
    msgs::CreateClusterRequest request = createRequest(std::move(name), standbys);
    request.Spec.Database.EnableHAMode = "Yes";
    return request;
  }

  static kvr::v1::VexaClusterStatus shown(LocalEngine& engine, const std::string& name) {
    msgs::ClusterResponse answer = engine.show({.RequestHeader = {name, "vexa"}, .OutputFormat = "json"});
    kvr::v1::VexaCluster resource;
    if (answer.Status.Code != "ok" || !answer.Results || codec::readJson(answer.Results->front(), resource)) {
      return {.State = kvr::v1::VexaClusterState{"(" + answer.Status.Msg + ")"}, .Message = {}};
    }
    return resource.Status;
  }

  // psql as the database's owner; each caller its own password file, since the writer runs beside the checks.
  ChildResult psql(int port, const std::string& sql, const std::string& tag = "main") {
    return LocalEngineFixture::psql(port, "appuser", "app-secret", sql, tag);
  }
};

// One highly available cluster: its primary killed outright, a standby takes over with every acknowledged
// write, the old primary comes back as a standby, and a restart of the sandbox keeps the new roles.
TEST_F(FailoverTest, AStandbyTakesOverWhenThePrimaryIsKilled) {
  LocalEngine& first = engine();
  msgs::ClusterResponse refused = first.create(haRequest("ha0", 1));
  EXPECT_EQ(refused.Status.Code, "error");
  EXPECT_NE(refused.Status.Msg.find("at least 2 standbys"), std::string::npos) << refused.Status.Msg;

  msgs::CreateClusterRequest request = haRequest("ha1", 2);
  request.Spec.QueryRouter.Enabled = true;
  msgs::ClusterResponse created = first.create(request);
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int primary = portOf((*created.Results)[1]);
  const std::vector<int> standbys{portOf((*created.Results)[2]), portOf((*created.Results)[3])};
  ASSERT_NE((*created.Results)[4].find("Query router (PgBouncer) on"), std::string::npos)
      << (*created.Results)[4];
  const int router = portOf((*created.Results)[4]);
  first.waitIdle();
  ASSERT_EQ(shown(first, "ha1").State.value, "running") << shown(first, "ha1").Message << logged();
  refused = first.scale({.Name = "ha1", .Namespace = "vexa", .StandbyCount = 1});
  EXPECT_NE(refused.Status.Msg.find("at least 2 standbys"), std::string::npos) << refused.Status.Msg;

  // The router admits the owner with the password and refuses a wrong one.
  EXPECT_TRUE(psql(router, "SELECT 1").ok()) << readLog("router.log");
  const std::string passfile = root_ + "/wrong.pass";
  ASSERT_FALSE(
      writePrivateFile(passfile, passfileLine("127.0.0.1", router, "appuser", "wrong"), std::nullopt));
  ChildResult wrong = runChild(
      {.argv = {bindir_ + "/psql", "--no-password", "--host=127.0.0.1", "--port=" + std::to_string(router),
                "--username=appuser", "--dbname=app", "--command=SELECT 1"},
       .env = {"PGPASSFILE=" + passfile},
       .runAs = {},
       .workingDirectory = {}});
  EXPECT_FALSE(wrong.ok());

  ChildResult made = psql(primary, "CREATE TABLE t (v int); SHOW synchronous_standby_names");
  ASSERT_TRUE(made.ok()) << made.describe();
  EXPECT_NE(made.output.find("ANY 1 (\"vexa/ha1/node0\", "), std::string::npos) << made.output;

  // Rows written one by one; those acknowledged must all survive whatever the kill interrupts.
  std::atomic<bool> stopWriting = false;
  std::atomic<int> acknowledged = 0;
  std::vector<int> written;
  std::thread writer([&] {
    for (int i = 1; !stopWriting && i < 100000; ++i) {
      if (psql(primary, "INSERT INTO t VALUES (" + std::to_string(i) + ")", "writer").ok()) {
        written.push_back(i);
        ++acknowledged;
      }
    }
  });
  while (acknowledged < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const ClusterLayout layout(first.dataDir(), "vexa", "ha1");
  std::ifstream pidFile(layout.node(0) + "/postmaster.pid");
  pid_t postmaster = 0;
  ASSERT_TRUE(pidFile >> postmaster);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);

  int promoted = 0;
  while (promoted == 0 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(30)) {
    for (int port : standbys) {
      if (psql(port, "INSERT INTO t VALUES (-1)").ok()) promoted = port;
    }
  }
  const auto tookOver = std::chrono::steady_clock::now() - killed;
  stopWriting = true;
  writer.join();
  ASSERT_NE(promoted, 0) << logged();
  // Detection takes about 2 s, fencing, promoting and repointing a few more.
  EXPECT_LT(tookOver, std::chrono::seconds(15)) << logged();
  ChildResult rows = psql(promoted, "SELECT v FROM t WHERE v > 0");
  ASSERT_TRUE(rows.ok()) << rows.describe();
  std::set<int> present;
  std::istringstream lines(rows.output);
  for (int v; lines >> v;) present.insert(v);
  for (int v : written) EXPECT_TRUE(present.contains(v)) << "acknowledged row " << v << " lost";

  // The old primary is rebuilt as a standby of the new one, and the other standby follows it too.
  first.waitIdle();
  kvr::v1::VexaClusterStatus status = shown(first, "ha1");
  for (int i = 0; i < 100 && status.State.value != "running"; ++i) {  // a standby may still be reconnecting
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = shown(first, "ha1");
  }
  EXPECT_EQ(status.State.value, "running") << status.Message << logged();
  EXPECT_NE(status.Message.find("primary 127.0.0.1:" + std::to_string(promoted) + " running"),
            std::string::npos)
      << status.Message;
  EXPECT_NE(status.Message.find("standby 0 127.0.0.1:" + std::to_string(primary) + " streaming"),
            std::string::npos)
      << status.Message;
  EXPECT_NE(status.Message.find("is the primary since a failover at"), std::string::npos) << status.Message;
  EXPECT_FALSE(psql(primary, "INSERT INTO t VALUES (-2)").ok()) << "the old primary takes writes";
  // The router follows the new primary.
  ChildResult routed = psql(router, "INSERT INTO t VALUES (-4); SELECT inet_server_port()");
  EXPECT_NE(routed.output.find(std::to_string(promoted)), std::string::npos)
      << routed.describe() << readLog("router.log");

  // A sandbox started again after the failover brings the new primary back as the primary.
  const std::string saved = first.saveState();
  first.stop();
  LocalEngine& second = engine();
  ASSERT_FALSE(second.loadState(saved));
  second.waitIdle();
  status = shown(second, "ha1");
  EXPECT_EQ(status.State.value, "running") << status.Message << logged();
  EXPECT_TRUE(psql(promoted, "INSERT INTO t VALUES (-3)").ok());
  EXPECT_TRUE(psql(router, "SELECT 1").ok());

  // Deleted with its data kept, it starts again from the new primary's data, alone and without waiting for
  // standbys.
  ASSERT_EQ(second.remove({.Name = "ha1", .Namespace = "vexa", .DeleteData = false}).Status.Code, "ok");
  msgs::CreateClusterRequest again = haRequest("ha1", 0);
  again.Spec.Database.EnableHAMode = "No";
  again.Spec.Database.RestoreData = true;
  msgs::ClusterResponse recreated = second.create(again);
  ASSERT_EQ(recreated.Status.Code, "ok") << recreated.Status.Msg;
  second.waitIdle();
  status = shown(second, "ha1");
  EXPECT_EQ(status.State.value, "running") << status.Message << logged();
  rows = psql(portOf((*recreated.Results)[1]), "SELECT count(*) FROM t WHERE v = -4");
  EXPECT_EQ(rows.output, "1\n") << rows.describe();
}

// The servers of a cluster as show tells them: the primary's port and each standby's id and port, with
// whether it streams.
struct Shown {
  int primary = 0;
  std::map<int, int> standbys;  // id -> port
  int streaming = 0;
};

Shown serversOf(const std::string& message) {
  Shown shown;
  std::istringstream parts(message);
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream words(part);
    std::string what, address, state;
    words >> what;
    if (what == "primary") {
      words >> address >> state;
      if (state == "running") shown.primary = portOf(address);
    } else if (what == "standby") {
      int id = 0;
      words >> id >> address >> state;
      shown.standbys[id] = portOf(address);
      if (state == "streaming,") ++shown.streaming;
    }
  }
  return shown;
}

// Waits for a failover to end (the old primary rebuilt as a standby, or a failure); its status.
kvr::v1::VexaClusterStatus awaitFailover(LocalEngine& engine, const std::string& name) {
  kvr::v1::VexaClusterStatus status;
  for (int i = 0; i < 600; ++i) {
    msgs::ClusterResponse answer = engine.show({.RequestHeader = {name, "vexa"}, .OutputFormat = "json"});
    kvr::v1::VexaCluster resource;
    if (answer.Status.Code == "ok" && answer.Results && !codec::readJson(answer.Results->front(), resource)) {
      status = resource.Status;
      if (status.Message.find("as a standby failed") != std::string::npos ||
          status.Message.find("the failover failed") != std::string::npos) {
        return status;
      }
      if (status.State.value == "running" &&
          status.Message.find("follows it as a standby") != std::string::npos) {
        return status;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status;
}

// After a failover the primary is neither first nor node0: scaling down and up again must keep every running
// server (it removed node0's data and then the new standby's, which ran, when it went by list order and
// count).
TEST_F(FailoverTest, ScalingAfterAFailoverKeepsEveryServer) {
  LocalEngine& engine = this->engine();
  msgs::ClusterResponse created = engine.create(haRequest("ha2", 3));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int oldPrimary = portOf((*created.Results)[1]);
  engine.waitIdle();
  ASSERT_EQ(shown(engine, "ha2").State.value, "running") << shown(engine, "ha2").Message << logged();
  ASSERT_TRUE(psql(oldPrimary, "CREATE TABLE t (v int); INSERT INTO t VALUES (1)").ok());

  const ClusterLayout layout(engine.dataDir(), "vexa", "ha2");
  std::ifstream pidFile(layout.node(0) + "/postmaster.pid");
  pid_t postmaster = 0;
  ASSERT_TRUE(pidFile >> postmaster);
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  kvr::v1::VexaClusterStatus status = awaitFailover(engine, "ha2");
  ASSERT_NE(status.Message.find("node0 follows it as a standby"), std::string::npos)
      << status.Message << logged();

  // While a change runs, another is refused with the work under way.
  ASSERT_EQ(engine.scale({.Name = "ha2", .Namespace = "vexa", .StandbyCount = 2}).Status.Code, "ok");
  msgs::ClusterResponse refused = engine.remove({.Name = "ha2", .Namespace = "vexa", .DeleteData = true});
  EXPECT_NE(refused.Status.Msg.find("a scaling of cluster ha2 is under way: try again when it is done"),
            std::string::npos)
      << refused.Status.Msg;
  engine.waitIdle();
  msgs::ClusterResponse up = engine.scale({.Name = "ha2", .Namespace = "vexa", .StandbyCount = 3});
  ASSERT_EQ(up.Status.Code, "ok") << up.Status.Msg;
  // A fresh number: neither the count nor the one just removed.
  EXPECT_EQ((*up.Results)[1].find("Standby 4 on "), 0u) << (*up.Results)[1];
  engine.waitIdle();

  Shown servers;
  for (int i = 0; i < 100; ++i) {  // a standby may still be connecting
    status = shown(engine, "ha2");
    servers = serversOf(status.Message);
    if (status.State.value == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status.State.value, "running") << status.Message << logged();
  EXPECT_EQ(servers.standbys.size(), 3u) << status.Message;
  EXPECT_EQ(servers.streaming, 3) << status.Message;
  ASSERT_NE(servers.primary, 0) << status.Message;
  EXPECT_NE(servers.primary, oldPrimary);
  EXPECT_TRUE(servers.standbys.contains(0)) << "the old primary, rebuilt, stays: " << status.Message;
  EXPECT_TRUE(servers.standbys.contains(4)) << status.Message;
  for (const auto& [id, port] : servers.standbys) {
    EXPECT_TRUE(std::filesystem::exists(layout.node(id) + "/PG_VERSION")) << id;
  }

  // A row written on the primary reaches every standby.
  ASSERT_TRUE(psql(servers.primary, "INSERT INTO t VALUES (2)").ok());
  for (const auto& [id, port] : servers.standbys) {
    ChildResult read;
    for (int i = 0; i < 200; ++i) {
      read = psql(port, "SELECT count(*) FROM t");
      if (read.output == "2\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(read.output, "2\n") << "standby " << id << ": " << read.describe();
  }
}

// A sandbox killed after it stored a failover's intent: the next one fences the old primary (still running
// and writable here), promotes a standby and rebuilds the old primary as its standby, never leaving two
// servers that take writes or none.
TEST_F(FailoverTest, AStoredFailoverIsCompletedByTheNextSandbox) {
  LocalEngine& first = engine();
  msgs::ClusterResponse created = first.create(haRequest("ha3", 2));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int oldPrimary = portOf((*created.Results)[1]);
  const std::vector<int> standbys{portOf((*created.Results)[2]), portOf((*created.Results)[3])};
  first.waitIdle();
  ASSERT_EQ(shown(first, "ha3").State.value, "running") << shown(first, "ha3").Message << logged();
  ASSERT_TRUE(psql(oldPrimary, "CREATE TABLE t (v int); INSERT INTO t VALUES (1)").ok());

  LocalState state;
  ASSERT_FALSE(codec::readJson(first.saveState(), state));
  engines_.clear();  // gone without stopping the servers
  ASSERT_TRUE(state.Clusters && state.Clusters->size() == 1u);
  LocalCluster& stored = state.Clusters->front();
  stored.Resource.Status = {.State = kvr::v1::VexaClusterState{"failing over"},
                            .Message = "node0 stopped answering"};
  stored.FailoverIntent = LocalFailoverIntent{.OldPrimary = 0, .Since = "2026-12-17T10:00:00Z"};

  LocalEngine& second = engine();
  ASSERT_FALSE(second.loadState(codec::writeJson(state)));
  const kvr::v1::VexaClusterStatus status = awaitFailover(second, "ha3");
  EXPECT_EQ(status.State.value, "running") << status.Message << logged();
  EXPECT_NE(status.Message.find("is the primary since a failover at 2026-12-17T10:00:00Z"), std::string::npos)
      << status.Message;
  EXPECT_NE(status.Message.find("node0 follows it as a standby"), std::string::npos) << status.Message;

  std::vector<int> writable;
  for (int port : {oldPrimary, standbys[0], standbys[1]}) {
    if (psql(port, "INSERT INTO t VALUES (2)").ok()) writable.push_back(port);
  }
  ASSERT_EQ(writable.size(), 1u) << logged();
  EXPECT_NE(writable.front(), oldPrimary);
  EXPECT_EQ(psql(oldPrimary, "SELECT pg_is_in_recovery()").output, "t\n");
  EXPECT_EQ(psql(writable.front(), "SELECT count(*) FROM t").output, "2\n");
  LocalState after;
  ASSERT_FALSE(codec::readJson(second.saveState(), after));
  EXPECT_FALSE(after.Clusters->front().FailoverIntent) << "the intent is done with";

  // A third sandbox adopts the running servers and keeps watching them: the primary it adopted is healthy
  // and keeps its place through a scaling that takes longer than the silence allowed.
  const std::string saved = second.saveState();
  engines_.clear();
  LocalEngine& third = engine();
  ASSERT_FALSE(third.loadState(saved));
  ASSERT_EQ(third.scale({.Name = "ha3", .Namespace = "vexa", .StandbyCount = 3}).Status.Code, "ok");
  third.waitIdle();
  const kvr::v1::VexaClusterStatus adopted = shown(third, "ha3");
  EXPECT_EQ(adopted.State.value, "running") << adopted.Message << logged();
  EXPECT_EQ(serversOf(adopted.Message).primary, writable.front()) << adopted.Message;
  EXPECT_EQ(serversOf(adopted.Message).streaming, 3) << adopted.Message;
}

}  // namespace
}  // namespace vexa::sandbox
