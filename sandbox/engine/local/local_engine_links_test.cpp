// The servers' user can write the data directory tree and plant links in it (as a cluster's superuser it
// runs programs as that user). The engine, root here, must follow none of them, and must read files named
// by a request with that user's rights only. Each step checks that a root-owned victim kept its owner, mode
// and contents.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_fixture.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/tree_snapshot.h"

namespace vexa::sandbox {
namespace {

namespace fs = std::filesystem;

class LocalEngineLinksTest : public LocalEngineFixture {
 protected:
  void SetUp() override {
    LocalEngineFixture::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "the servers' user differs from the sandbox's only under root";
    // Root's: a directory the servers' user may pass but not write, holding what an attack would reach.
    victim_ = root_ + "/victim";
    fs::create_directories(victim_ + "/target/base");
    ::chmod(victim_.c_str(), 0751);
    writeFile(victim_ + "/secret.dump", "PGDMP root's own", 0600);
    writeFile(victim_ + "/target/base/1", "table", 0600);
  }

  // Replaces `path` by a link to the victim, keeping what was there beside it.
  void plant(const std::string& path) {
    fs::rename(path, path + ".real");
    fs::create_symlink(victim_, path);
  }
  void unplant(const std::string& path) {
    fs::remove(path);
    fs::rename(path + ".real", path);
  }

  std::vector<std::string> backups(LocalEngine& engine, const std::string& name) {
    msgs::ClusterResponse shown = engine.showBackups({name, "vexa"});
    EXPECT_EQ(shown.Status.Code, "ok") << shown.Status.Msg;
    return shown.Results.value_or(std::vector<std::string>{});
  }

  // Backs the cluster up and waits; the line that shows the backup.
  std::string backUp(LocalEngine& engine, const std::string& name, std::int64_t keep) {
    msgs::ClusterResponse started =
        engine.backup({.RequestHeader = {name, "vexa"}, .Method = "krel", .NumBackupsToKeep = keep});
    EXPECT_EQ(started.Status.Code, "ok") << started.Status.Msg;
    if (started.Status.Code != "ok") return "(" + started.Status.Msg + ")";
    engine.waitIdle();
    const std::string& line = started.Results->front();  // "Backup ID of cluster ..."
    const std::string id = line.substr(7, line.find(' ', 7) - 7);
    for (const std::string& shown : backups(engine, name)) {
      if (shown.starts_with(id)) return shown;
    }
    return "(no line for backup " + id + ")";
  }

  std::string victim_;
};

// The operator's --data-dir may pass through links; the engine works on its real path, which holds none.
TEST_F(LocalEngineLinksTest, ADataDirectoryThroughALinkIsTakenByItsRealPath) {
  fs::create_directories(root_ + "/real");
  fs::create_symlink(root_ + "/real", root_ + "/via");
  auto made = LocalEngine::make({.dataDir = root_ + "/via/./data/",
                                 .pgBindir = {},
                                 .pgUser = "postgres",
                                 .credentialPassphrase = kPassphrase,
                                 .ports = ports_,
                                 .persist = [](const std::string&) { return std::optional<std::string>(); },
                                 .log = [](std::string_view) {}});
  auto* engine = std::get_if<std::unique_ptr<LocalEngine>>(&made);
  ASSERT_TRUE(engine) << std::get<std::string>(made);
  EXPECT_EQ((*engine)->dataDir(), root_ + "/real/data");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ + "/real/data/run")));
  (*engine)->stop();
}

// delete -d of a cluster in namespace evil, where DATA/evil is a link: nothing under the victim goes.
TEST_F(LocalEngineLinksTest, DeleteWithDataStopsAtALink) {
  LocalEngine& engine = this->engine();
  const std::string before = snapshot(victim_);
  fs::create_symlink(victim_, engine.dataDir() + "/evil");
  fs::create_directories(engine.dataDir() + "/vexa");
  fs::create_symlink(victim_ + "/target", engine.dataDir() + "/vexa/target");
  for (const char* space : {"evil", "vexa"}) {
    msgs::ClusterResponse deleted = engine.remove({.Name = "target", .Namespace = space, .DeleteData = true});
    if (std::string(space) == "evil") {
      EXPECT_NE(deleted.Status.Msg.find(engine.dataDir() + "/evil is a symbolic link"), std::string::npos)
          << deleted.Status.Msg;
    }
    EXPECT_EQ(snapshot(victim_), before) << space;
  }
}

// -b and restoreDir name files that the servers' user reads or nobody does: a root-only file, a link to one,
// a file in a root-only directory whether it exists or not, all refused alike.
TEST_F(LocalEngineLinksTest, RequestFilesAreReadAsTheServersUser) {
  LocalEngine& engine = this->engine();
  const std::string hidden = root_ + "/hidden";
  fs::create_directories(hidden);
  ::chmod(hidden.c_str(), 0700);
  writeFile(hidden + "/there.dump", "PGDMP", 0644);
  fs::create_symlink(victim_ + "/secret.dump", root_ + "/link.dump");
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {victim_ + "/secret.dump", "permission denied"},
      {root_ + "/link.dump", "too many levels of symbolic links"},
      {hidden + "/there.dump", "permission denied"},
      {hidden + "/not-there.dump", "permission denied"},
  };
  int index = 0;
  for (const Case& c : cases) {
    for (bool restoreDir : {false, true}) {
      msgs::CreateClusterRequest request = createRequest("req" + std::to_string(++index), 0);
      if (restoreDir) {
        request.Spec.Database.UsePgRestore = true;
        request.Spec.Database.RestoreDir = c.path;
      } else {
        request.Spec.Database.FromBackupFile = c.path;
      }
      msgs::ClusterResponse refused = engine.create(request);
      EXPECT_NE(refused.Status.Msg.find("cannot read " + c.path + " as user postgres: " + c.reason),
                std::string::npos)
          << refused.Status.Msg;
    }
  }
  engine.waitIdle();
  for (int i = 1; i <= index; ++i) EXPECT_TRUE(state(engine, "req" + std::to_string(i)).starts_with("("));
}

// A running cluster whose backups directory, one backup's directory or the cluster directory itself the
// servers' user replaced by a link: backup, prune, restore and start-up reach nothing of root's.
TEST_F(LocalEngineLinksTest, BackupsPruneRestoreAndStartUpFollowNoLink) {
  LocalEngine& engine = this->engine();
  msgs::ClusterResponse created = engine.create(createRequest("lk", 0));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  engine.waitIdle();
  std::string message;
  ASSERT_EQ(state(engine, "lk", &message), "running") << message << logged();
  const ClusterLayout layout(engine.dataDir(), "vexa", "lk");
  const std::string first = backUp(engine, "lk", 0);
  ASSERT_NE(first.find("completed"), std::string::npos) << first << logged();
  const std::string firstId = first.substr(0, first.find(' '));
  const std::string before = snapshot(victim_);

  // Pruned: the old backup's directory is a link; the link goes.
  plant(layout.backups() + "/" + firstId);
  const std::string second = backUp(engine, "lk", 1);
  ASSERT_NE(second.find("completed"), std::string::npos) << second << logged();
  EXPECT_EQ(backups(engine, "lk").size(), 1u) << logged();
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.backups() + "/" + firstId)));
  EXPECT_EQ(snapshot(victim_), before);
  fs::remove_all(layout.backups() + "/" + firstId + ".real");
  const std::string secondId = second.substr(0, second.find(' '));

  // The backups directory a link: a backup fails, a restore fails and brings the data back.
  plant(layout.backups());
  fs::create_directories(victim_ + "/" + secondId);
  writeFile(victim_ + "/" + secondId + "/base.tar", "root's", 0600);
  const std::string withLink = snapshot(victim_);
  const std::string failed = backUp(engine, "lk", 0);
  EXPECT_NE(failed.find("failed"), std::string::npos) << failed;
  EXPECT_EQ(snapshot(victim_), withLink);
  ASSERT_EQ(engine.restore({.RequestHeader = {"lk", "vexa"}, .BackupId = secondId}).Status.Code, "ok");
  engine.waitIdle();
  EXPECT_EQ(state(engine, "lk", &message), "running") << logged();
  EXPECT_NE(message.find("the data from before is back"), std::string::npos) << message;
  EXPECT_EQ(snapshot(victim_), withLink);

  // Start-up with the backup left running by a sandbox that stopped: its directory is not removed through
  // the link.
  std::string saved = engine.saveState();
  const std::size_t at = saved.find("\"Id\":\"" + secondId + "\"");
  ASSERT_NE(at, std::string::npos) << saved;
  const std::size_t completed = saved.find("\"completed\"", at);
  ASSERT_NE(completed, std::string::npos) << saved;
  saved.replace(completed, 11, "\"running\"");
  engines_.clear();  // gone without stopping the servers
  LocalEngine& later = this->engine();
  ASSERT_FALSE(later.loadState(saved));
  later.waitIdle();
  EXPECT_NE(logged().find("backup " + secondId + ": remove " + layout.backups() + "/" + secondId + ": " +
                          layout.backups() + " is a symbolic link"),
            std::string::npos)
      << logged();
  EXPECT_EQ(snapshot(victim_), withLink);
  unplant(layout.backups());

  // The trash a link: a restore removes the old data in place, and nothing goes through the link; a link
  // inside the trash is removed itself at the next start.
  const std::string third = backUp(later, "lk", 0);
  ASSERT_NE(third.find("completed"), std::string::npos) << third << logged();
  fs::remove_all(layout.trash());
  fs::create_symlink(victim_, layout.trash());
  ASSERT_EQ(later.restore({.RequestHeader = {"lk", "vexa"}, .BackupId = third.substr(0, third.find(' '))})
                .Status.Code,
            "ok");
  later.waitIdle();
  EXPECT_EQ(state(later, "lk", &message), "running") << logged();
  EXPECT_EQ(message.find("failed"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.node(0) + ".before-restore")));
  EXPECT_NE(logged().find(layout.trash() + " is a symbolic link"), std::string::npos) << logged();
  EXPECT_EQ(snapshot(victim_), withLink);
  fs::remove(layout.trash());
  fs::create_directory(layout.trash());
  fs::create_symlink(victim_ + "/target", layout.trash() + "/node0-1-1");
  const std::string stored = later.saveState();
  engines_.clear();
  LocalEngine& restarted = this->engine();
  ASSERT_FALSE(restarted.loadState(stored));
  restarted.waitIdle();
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.trash() + "/node0-1-1")));
  EXPECT_EQ(snapshot(victim_), withLink);

  // The cluster directory a link: a backup fails and the victim keeps its owner and mode.
  plant(layout.root());
  const std::string throughRoot = backUp(restarted, "lk", 0);
  EXPECT_NE(throughRoot.find("failed"), std::string::npos) << throughRoot;
  EXPECT_EQ(snapshot(victim_), withLink);
  unplant(layout.root());
  EXPECT_EQ(restarted.remove({.Name = "lk", .Namespace = "vexa", .DeleteData = true}).Status.Code, "ok");
  EXPECT_EQ(snapshot(victim_), withLink);
}

}  // namespace
}  // namespace vexa::sandbox
