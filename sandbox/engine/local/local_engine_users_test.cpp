// The clusters' own system users, when the tests run as root: one cluster's superuser, who runs programs as
// its cluster's OS user, reaches nothing of another cluster; the users go with the clusters' data.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/engine/local/local_engine_fixture.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/cluster_users.h"

namespace vexa::sandbox {
namespace {

class ClusterUsersTest : public LocalEngineFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "clusters have users of their own only when the sandbox is root";
    LocalEngineFixture::SetUp();
  }

  // Creates the cluster and waits until it runs; the primary's port.
  int running(LocalEngine& engine, const std::string& name) {
    msgs::ClusterResponse created = engine.create(createRequest(name, 0));
    EXPECT_EQ(created.Status.Code, "ok") << created.Status.Msg;
    if (created.Status.Code != "ok") return 0;
    engine.waitIdle();
    std::string message;
    EXPECT_EQ(state(engine, name, &message), "running") << message << logged();
    return portOf((*created.Results)[1]);
  }

  // As the cluster's superuser over TCP, as a client would connect.
  ChildResult superuser(int port, const std::string& sql) {
    return psql(port, "corvan", "corvan-secret",
                "CREATE TEMP TABLE out (line text); " + sql + "; SELECT count(*) > 0 FROM out");
  }

  static std::optional<SystemUser> userNamed(const std::string& name) {
    for (const SystemUser& user : systemUsers()) {
      if (user.name == name) return user;
    }
    return std::nullopt;
  }
};

// Owner and mode of a path, not following a link.
std::pair<uid_t, unsigned> ownerAndMode(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {static_cast<uid_t>(-1), 0};
  return {info.st_uid, info.st_mode & 07777};
}

TEST_F(ClusterUsersTest, AClustersSuperuserReachesNothingOfAnotherCluster) {
  LocalEngine& engine = this->engine();
  const int portA = running(engine, "iso-a");
  const int portB = running(engine, "iso-b");
  ASSERT_TRUE(portA != 0 && portB != 0);
  const std::optional<RunAs> userA = engine.clusterUser("vexa", "iso-a");
  const std::optional<RunAs> userB = engine.clusterUser("vexa", "iso-b");
  ASSERT_TRUE(userA && userB);
  EXPECT_NE(userA->name, userB->name);
  for (const RunAs& user : {*userA, *userB}) {
    EXPECT_NE(user.uid, 0u);
    EXPECT_NE(user.name, "postgres");
    EXPECT_LE(user.name.size(), 32u);
    const auto entry = userNamed(user.name);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(isClusterUser(*entry)) << entry->comment;
  }
  const std::string data = engine.dataDir();
  const ClusterLayout a(data, "vexa", "iso-a"), b(data, "vexa", "iso-b");
  const std::string socketsA = engine.socketDirectoryOf("vexa", "iso-a");
  const std::string socketsB = engine.socketDirectoryOf("vexa", "iso-b");
  EXPECT_EQ(socketsA, socketDirectory(data, userA->name));
  // Root's and passed through above the clusters; each cluster's own below.
  const std::vector<std::pair<std::string, std::pair<uid_t, unsigned>>> owners = {
      {data, {0, 0711}},
      {data + "/vexa", {0, 0711}},
      {socketDirectory(data), {0, 0711}},
      {a.root(), {userA->uid, 0700}},
      {a.node(0), {userA->uid, 0700}},
      {a.root() + "/repl.pass", {userA->uid, 0600}},
      {socketsA, {userA->uid, 0700}},
      {b.root(), {userB->uid, 0700}},
      {socketsB, {userB->uid, 0700}},
  };
  for (const auto& [path, expected] : owners) EXPECT_EQ(ownerAndMode(path), expected) << path;

  // Each attack on B, and beside it the same on A's own files, which must work (or the test proves nothing).
  const std::string psqlProgram = bindir_ + "/psql";
  auto connectThrough = [&](const std::string& sockets, int port) {
    return "COPY out FROM PROGRAM '" + psqlProgram + " --no-psqlrc -h " + sockets + " -p " +
           std::to_string(port) + " -U corvan -d postgres -Atc ''SELECT 1'''";
  };
  struct Attack {
    std::string what;
    std::string onB;
    std::string onA;
  };
  const std::vector<Attack> attacks = {
      {"pg_read_file", "INSERT INTO out SELECT pg_read_file('" + b.node(0) + "/PG_VERSION')",
       "INSERT INTO out SELECT pg_read_file('" + a.node(0) + "/PG_VERSION')"},
      {"COPY FROM a file", "COPY out FROM '" + b.root() + "/repl.pass'",
       "COPY out FROM '" + a.root() + "/repl.pass'"},
      {"reading repl.pass by a program", "COPY out FROM PROGRAM 'cat " + b.root() + "/repl.pass'",
       "COPY out FROM PROGRAM 'cat " + a.root() + "/repl.pass'"},
      {"listing the cluster's directory", "COPY out FROM PROGRAM 'ls " + b.root() + "'",
       "COPY out FROM PROGRAM 'ls " + a.root() + "'"},
      {"listing the sockets", "COPY out FROM PROGRAM 'ls " + socketsB + "'",
       "COPY out FROM PROGRAM 'ls " + socketsA + "'"},
      {"the trusted socket", connectThrough(socketsB, portB), connectThrough(socketsA, portA)},
      // Beside the clusters, where root later works: a link planted there is what root must never follow.
      {"planting a link in the namespace",
       "COPY out FROM PROGRAM 'ln -s / " + data + "/vexa/planted && echo planted'",
       "COPY out FROM PROGRAM 'ln -s / " + a.root() + "/planted && echo planted'"},
      {"planting a socket directory",
       "COPY out FROM PROGRAM 'mkdir " + socketDirectory(data) + "/x && echo x'",
       "COPY out FROM PROGRAM 'mkdir " + socketsA + "/x && echo x'"},
  };
  for (const Attack& attack : attacks) {
    const ChildResult own = superuser(portA, attack.onA);
    EXPECT_TRUE(own.ok()) << attack.what << " on its own cluster: " << own.describe();
    const ChildResult other = superuser(portA, attack.onB);
    EXPECT_FALSE(other.ok()) << attack.what << " on another cluster: " << other.output;
  }
  // The machine's own servers (their files are postgres's): nothing of them either, when one runs.
  for (const std::string port : {"5432", "5433"}) {
    if (!std::filesystem::exists("/var/run/postgresql/.s.PGSQL." + port)) continue;
    const ChildResult system =
        superuser(portA, "COPY out FROM PROGRAM '" + psqlProgram + " --no-psqlrc -h /var/run/postgresql -p " +
                             port + " -U postgres -d postgres -Atc ''SELECT 1'''");
    EXPECT_FALSE(system.ok()) << system.output;
  }
  const ChildResult systemData = superuser(portA, "COPY out FROM PROGRAM 'ls /var/lib/postgresql/15/main'");
  if (std::filesystem::exists("/var/lib/postgresql/15/main")) {
    EXPECT_FALSE(systemData.ok()) << systemData.output;
  }
}

TEST_F(ClusterUsersTest, UsersGoWithTheDataAndStayWithKeptData) {
  LocalEngine* engine = &this->engine();
  ASSERT_NE(running(*engine, "kept"), 0);
  ASSERT_NE(running(*engine, "gone"), 0);
  const std::string kept = engine->clusterUser("vexa", "kept")->name;
  const std::string gone = engine->clusterUser("vexa", "gone")->name;
  const std::string data = engine->dataDir();

  msgs::ClusterResponse deleted = engine->remove({.Name = "gone", .Namespace = "vexa", .DeleteData = true});
  ASSERT_EQ(deleted.Status.Code, "ok") << deleted.Status.Msg;
  EXPECT_FALSE(userNamed(gone)) << "user " << gone << " after delete -d";
  EXPECT_FALSE(std::filesystem::exists(socketDirectory(data, gone)));

  // Only a user with our mark is ever removed, whatever name a state file gives.
  EXPECT_FALSE(removeClusterUser("postgres"));
  EXPECT_TRUE(userNamed("postgres"));

  // Without -d the data and its user stay; created again from the kept data, the cluster has the same user.
  ASSERT_EQ(engine->remove({.Name = "kept", .Namespace = "vexa", .DeleteData = false}).Status.Code, "ok");
  EXPECT_TRUE(userNamed(kept));
  msgs::CreateClusterRequest again = createRequest("kept", 0);
  again.Spec.Database.RestoreData = true;
  ASSERT_EQ(engine->create(again).Status.Code, "ok");
  engine->waitIdle();
  std::string message;
  ASSERT_EQ(state(*engine, "kept", &message), "running") << message << logged();
  EXPECT_EQ(engine->clusterUser("vexa", "kept")->name, kept);

  // Kept data deleted later with -d: its user goes with it.
  ASSERT_EQ(engine->remove({.Name = "kept", .Namespace = "vexa", .DeleteData = false}).Status.Code, "ok");
  deleted = engine->remove({.Name = "kept", .Namespace = "vexa", .DeleteData = true});
  ASSERT_EQ(deleted.Status.Code, "ok") << deleted.Status.Msg;
  EXPECT_FALSE(userNamed(kept)) << "user " << kept << " after the kept data was deleted";

  // Kept data removed by hand: the next sandbox removes the user whose directory is gone.
  ASSERT_NE(running(*engine, "swept"), 0);
  const std::string swept = engine->clusterUser("vexa", "swept")->name;
  ASSERT_EQ(engine->remove({.Name = "swept", .Namespace = "vexa", .DeleteData = false}).Status.Code, "ok");
  engine->stop();
  std::filesystem::remove_all(ClusterLayout(data, "vexa", "swept").root());
  ASSERT_TRUE(userNamed(swept));
  engine = &this->engine();
  EXPECT_FALSE(userNamed(swept)) << logged();
  EXPECT_NE(logged().find("removed the system user " + swept), std::string::npos) << logged();
}

TEST_F(ClusterUsersTest, AClusterStoredWithoutAUserKeepsTheServersUser) {
  LocalEngine& first = engine();
  const int port = running(first, "old");
  ASSERT_NE(port, 0);
  ASSERT_TRUE(psql(port, "appuser", "app-secret", "CREATE TABLE t (v int); INSERT INTO t VALUES (7)").ok());
  LocalState stored;
  ASSERT_FALSE(codec::readJson(first.saveState(), stored));
  first.stop();
  // As an earlier sandbox left it: no user of its own, its files postgres's, its sockets in DATA_DIR/run.
  ASSERT_TRUE(stored.Clusters && stored.Clusters->size() == 1u);
  EXPECT_FALSE(stored.Clusters->front().OsUser.empty());
  stored.Clusters->front().OsUser.clear();
  const std::optional<RunAs> postgres = first.serverUser();
  ASSERT_TRUE(postgres);
  const ClusterLayout layout(first.dataDir(), "vexa", "old");
  ASSERT_EQ(::lchown(layout.root().c_str(), postgres->uid, postgres->gid), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(layout.root())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), postgres->uid, postgres->gid), 0) << entry.path();
  }
  ASSERT_FALSE(appendToFile(layout.node(0) + "/postgresql.conf",
                            "unix_socket_directories = '" + socketDirectory(first.dataDir()) + "'\n"));

  LocalEngine& second = engine();
  ASSERT_FALSE(second.loadState(codec::writeJson(stored)));
  second.waitIdle();
  std::string message;
  EXPECT_EQ(state(second, "old", &message), "running") << message << logged();
  EXPECT_EQ(second.clusterUser("vexa", "old")->name, "postgres");
  EXPECT_EQ(second.socketDirectoryOf("vexa", "old"), socketDirectory(second.dataDir(), "postgres"));
  EXPECT_EQ(psql(port, "appuser", "app-secret", "SELECT v FROM t").output, "7\n");
  // Its deletion leaves the servers' user alone.
  ASSERT_EQ(second.remove({.Name = "old", .Namespace = "vexa", .DeleteData = true}).Status.Code, "ok");
  EXPECT_TRUE(userNamed("postgres"));
  EXPECT_TRUE(std::filesystem::exists(socketDirectory(second.dataDir(), "postgres")));
}

TEST(ClusterUserNames, DifferPerSandboxAndClusterAndFitTheLimit) {
  const std::string base = clusterUserName("/var/lib/vexa-sandbox", "vexa", "db1", 0);
  EXPECT_EQ(base, clusterUserName("/var/lib/vexa-sandbox", "vexa", "db1", 0));
  EXPECT_TRUE(base.starts_with("vx"));
  const std::vector<std::string> others = {
      clusterUserName("/srv/other", "vexa", "db1", 0),
      clusterUserName("/var/lib/vexa-sandbox", "other", "db1", 0),
      clusterUserName("/var/lib/vexa-sandbox", "vexa", "db2", 0),
      // The parts are kept apart: moving a character from one to the next is another cluster.
      clusterUserName("/var/lib/vexa-sandbox", "vex", "adb1", 0),
      clusterUserName("/var/lib/vexa-sandbox", "vexa", "db1", 1),
  };
  for (const std::string& other : others) EXPECT_NE(other, base);
  const std::string longest = clusterUserName(std::string(4000, 'd'), std::string(63, 'n'), "c", 19);
  EXPECT_LE(longest.size(), kClusterUserNameMax);
  EXPECT_LE(kClusterUserNameMax, 32u);
}

TEST(ClusterUserNames, PasswdLinesAreReadFieldByField) {
  const std::vector<SystemUser> users = parsePasswd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "vxabc:x:998:997:vexa-sandbox cluster vexa/db1:/var/lib/vexa-sandbox/vexa/db1:/usr/sbin/nologin\n"
      "broken:x:12\n"
      "nouid:x::1:c:/h:/s\n"
      "\n"
      "last:x:4294967295:1::/nohome:/s");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1].name, "vxabc");
  EXPECT_EQ(users[1].uid, 998u);
  EXPECT_EQ(users[1].home, "/var/lib/vexa-sandbox/vexa/db1");
  EXPECT_TRUE(isClusterUser(users[1]));
  EXPECT_FALSE(isClusterUser(users[0]));
  EXPECT_EQ(users[2].uid, 4294967295u);
  ASSERT_TRUE(findClusterUser(users, "/var/lib/vexa-sandbox/vexa/db1", "vexa", "db1"));
  // The home alone, or the comment alone, is not enough.
  EXPECT_FALSE(findClusterUser(users, "/var/lib/vexa-sandbox/vexa/db1", "vexa", "db2"));
  EXPECT_FALSE(findClusterUser(users, "/var/lib/vexa-sandbox/vexa/db2", "vexa", "db1"));
}

}  // namespace
}  // namespace vexa::sandbox
