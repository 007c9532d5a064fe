// The WAL archive of real clusters: it goes on after a failover and after a full filesystem, a failed restore
// leaves it as it was, and the recoverable window's edges are those a restore keeps to.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_fixture.h"
#include "sandbox/engine/local/recovery_target.h"
#include "sandbox/pg/cluster_layout.h"

namespace vexa::sandbox {
namespace {

// Runs real clusters with WAL archiving on and checks what a user sees of the archive through
// restores, show messages and the files on disk. Each test creates a cluster through the engine,
// waits for it to go idle, writes rows to a table and then disturbs it by a killed primary, a full
// filesystem, a broken dump or an older archive command. Rows are words added at known points in
// time, so the set read back tells which moment a restore reached. The helpers turn answers into
// plain strings, which lets a failed expectation print the reason with the value.
class LocalArchiveTest : public LocalEngineFixture {
 protected:
  static msgs::CreateClusterRequest archiving(std::string name, int standbys) {
    msgs::CreateClusterRequest request = createRequest(std::move(name), standbys);
    request.Spec.Database.EnableArchiveMode = "Yes";
    return request;
  }

  ChildResult psql(int port, const std::string& sql) {
    return LocalEngineFixture::psql(port, "appuser", "app-secret", sql);
  }
  ChildResult superuser(int port, const std::string& sql) {
    return LocalEngineFixture::psql(port, "corvan", "corvan-secret", sql, "super");
  }

  // Rows come back sorted by text, not by insertion, so one, two and three read as
  // "one,three,two". The last character cut off is the newline that ends the output. A failed
  // query gives its description in brackets, which can't equal an expected list.
  std::string rows(int port) {
    const ChildResult read = psql(port, "SELECT string_agg(v, ',' ORDER BY v) FROM t");
    return read.ok() ? read.output.substr(0, read.output.size() - 1) : "(" + read.describe() + ")";
  }

  // Starts a backup, waits until its job is over and returns the id. It doesn't look at whether
  // the backup succeeded; a later restore from the id shows that. A refused start gives an empty
  // id and a failed expectation.
  std::string backUp(LocalEngine& engine, const std::string& name, const std::string& method) {
    msgs::ClusterResponse started = engine.backup({.RequestHeader = {name, "vexa"}, .Method = method});
    EXPECT_EQ(started.Status.Code, "ok") << started.Status.Msg;
    if (started.Status.Code != "ok") return {};
    engine.waitIdle();
    const std::string& line = started.Results->front();  // "Backup ID of cluster ..."
    // The id begins after the seven characters of "Backup " and runs to the next space, so the
    // line "Backup X of cluster ar1 ..." gives "X".
    return line.substr(7, line.find(' ', 7) - 7);
  }

  // Restores and waits; the message show tells after it.
  std::string restore(LocalEngine& engine, const std::string& name, const std::string& id,
                      const std::string& moment) {
    msgs::ClusterResponse started =
        engine.restore({.RequestHeader = {name, "vexa"}, .BackupId = id, .RestoreTimestamp = moment});
    // A refusal comes back as text in brackets, so tests for refused and for finished restores can
    // both search the one string.
    if (started.Status.Code != "ok") return "(refused: " + started.Status.Msg + ")";
    engine.waitIdle();
    std::string message;
    const std::string now = state(engine, name, &message);
    return now + ": " + message;
  }

  // The state and message of show once `done` holds of the message, or after 60 s.
  template <typename Done>
  std::string awaitShown(LocalEngine& engine, const std::string& name, Done done) {
    std::string message, now;
    // Polls up to 600 times with 100 ms between looks. When the condition never holds, the last
    // state seen is returned all the same, and the caller's expectation reports it.
    for (int i = 0; i < 600; ++i) {
      now = state(engine, name, &message);
      if (done(now, message)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return now + ": " + message;
  }

  // The archive's files: name -> size.
  static std::map<std::string, std::uintmax_t> archived(const std::string& dir) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      // Anything but a regular file counts with size 0, but its name is still listed, so an
      // emptiness check sees it too.
      files[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return files;
  }

  static std::string utcNow() {
    return formatRecoveryTarget(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  }
};

TEST_F(LocalArchiveTest, ArchivingGoesOnAfterAFailoverAndAMomentAfterItRestores) {
  std::string reason;
  if (!findPgbouncer(reason)) GTEST_SKIP() << reason;
  LocalEngine& engine = this->engine();
  msgs::CreateClusterRequest request = archiving("ar1", 2);
  // HA mode is what lets a standby be promoted without a request from the test after the primary
  // is killed.
  request.Spec.Database.EnableHAMode = "Yes";
  msgs::ClusterResponse created = engine.create(request);
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  // The first result isn't a server: the primary's line is at index 1 and the two standbys follow
  // at 2 and 3.
  const int primary = portOf((*created.Results)[1]);
  const std::vector<int> standbys{portOf((*created.Results)[2]), portOf((*created.Results)[3])};
  engine.waitIdle();
  ASSERT_EQ(state(engine, "ar1"), "running") << logged();
  ASSERT_TRUE(psql(primary, "CREATE TABLE t (v text); INSERT INTO t VALUES ('one')").ok());
  // Taken before the failover, so a restore from it has to replay WAL across the change of
  // timeline.
  const std::string base = backUp(engine, "ar1", "krel");

  const ClusterLayout layout(engine.dataDir(), "vexa", "ar1");
  // The first line of postmaster.pid is the process id of the running server.
  std::ifstream pidFile(layout.node(0) + "/postmaster.pid");
  pid_t postmaster = 0;
  ASSERT_TRUE(pidFile >> postmaster);
  // SIGKILL leaves the primary no chance to shut down in order or to hand over.
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  int promoted = 0;
  for (int i = 0; promoted == 0 && i < 300; ++i) {
    // A standby is read-only and refuses the INSERT, so the first port that accepts it is the
    // promoted one, and 'two' is the first row written after the failover.
    for (int port : standbys) {
      if (psql(port, "INSERT INTO t VALUES ('two')").ok()) promoted = port;
    }
    if (promoted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(promoted, 0) << logged();
  engine.waitIdle();
  const std::string settled =
      awaitShown(engine, "ar1", [](const std::string& now, const std::string&) { return now == "running"; });
  EXPECT_TRUE(settled.starts_with("running: primary 127.0.0.1:" + std::to_string(promoted))) << settled;

  // The pauses on both sides put the target more than a second from the commits of 'two' and
  // 'three', so it can't fall on the wrong side of either.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string between = utcNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(psql(promoted, "INSERT INTO t VALUES ('three')").ok());

  // The new timeline's segments reach the archive, none fails (a restore asks for the newest first).
  const std::string after = restore(engine, "ar1", base, between);
  EXPECT_TRUE(after.starts_with("running: ")) << after << logged();
  EXPECT_EQ(after.find("restoring from backup"), std::string::npos) << after;
  // 'three' was committed after the target and must be gone, while 'two' exists only in WAL
  // written after the failover.
  EXPECT_EQ(rows(promoted), "one,two");
  EXPECT_TRUE(psql(promoted, "INSERT INTO t VALUES ('four')").ok());
  bool secondTimeline = false;
  for (const auto& [name, size] : archived(layout.archive())) {
    // A WAL segment's name has 24 hex digits, the first eight being the timeline. The length test
    // leaves out other files of that timeline, such as 00000002.history with its 16 characters.
    if (name.size() == 24 && name.starts_with("00000002")) {
      secondTimeline = true;
      // 16u << 20 is 16777216 bytes, the 16 MiB of a full segment; a smaller file would be a
      // truncated copy.
      EXPECT_EQ(size, 16u << 20) << name;
    }
  }
  EXPECT_TRUE(secondTimeline) << logged();
  // The failover began timeline 2 and the restore to a moment begins timeline 3, so a last
  // archived name with 00000003 proves that archiving goes on after both.
  const std::string shown = awaitShown(engine, "ar1", [](const std::string& now, const std::string& message) {
    return now == "running" && message.find("WAL archive: last archived 00000003") != std::string::npos;
  });
  EXPECT_NE(shown.find(", no failures"), std::string::npos) << shown;
}

// Archiving into a filesystem that is full fails, leaves no truncated segment, shows the cluster degraded,
// and goes on once there is room again.
TEST_F(LocalArchiveTest, AFullArchiveRecoversOnceThereIsRoom) {
  LocalEngine& engine = this->engine();
  msgs::ClusterResponse created = engine.create(archiving("ar2", 0));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int primary = portOf((*created.Results)[1]);
  engine.waitIdle();
  ASSERT_EQ(state(engine, "ar2"), "running") << logged();
  const ClusterLayout layout(engine.dataDir(), "vexa", "ar2");
  const auto owner = engine.clusterUser("vexa", "ar2");
  // A size of 1 MiB can't hold even one 16 MiB segment, so the first attempt to archive fails.
  // Where the cluster has a user of its own, the mount must belong to it, or archiving would fail
  // for lack of permission instead of space.
  const std::string options =
      "size=1m,mode=0700" +
      (owner ? ",uid=" + std::to_string(owner->uid) + ",gid=" + std::to_string(owner->gid) : std::string());
  // Mounting needs privileges that a test run may lack, so a failure here skips the test.
  if (::mount("tmpfs", layout.archive().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted over the archive: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, including an ASSERT that returns early. MNT_DETACH
  // takes the mount away even while a server process still has it in use.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{layout.archive()};

  // Switching the segment closes the current one at once and hands it to the archiver, without 16
  // MiB having to be written first.
  ASSERT_TRUE(
      superuser(primary, "CREATE TABLE big AS SELECT generate_series(1, 1000) AS v; SELECT pg_switch_wal()")
          .ok());
  const std::string failing =
      awaitShown(engine, "ar2", [](const std::string& now, const std::string&) { return now == "degraded"; });
  EXPECT_TRUE(failing.starts_with("degraded: ")) << failing;
  EXPECT_NE(failing.find("archiving is failing"), std::string::npos) << failing;
  EXPECT_TRUE(archived(layout.archive()).empty());  // neither a truncated segment nor a temporary file

  // A remount changes the limit and keeps the mount and its contents. 80 MiB has room for at most
  // five segments of 16 MiB.
  ASSERT_EQ(::mount("tmpfs", layout.archive().c_str(), "tmpfs", MS_REMOUNT, "size=80m"), 0)
      << std::strerror(errno);
  const std::string recovered =
      awaitShown(engine, "ar2", [](const std::string& now, const std::string& message) {
        // The digits 0000000100 are timeline 1 followed by the first two digits of the next part
        // of a segment's name.
        return now == "running" && message.find("last archived 0000000100") != std::string::npos;
      });
  EXPECT_TRUE(recovered.starts_with("running: ")) << recovered << logged();
  EXPECT_NE(recovered.find(" (last 0000000100"), std::string::npos) << recovered;  // failures counted
  for (const auto& [name, size] : archived(layout.archive())) {
    if (name.size() == 24) {
      EXPECT_EQ(size, 16u << 20) << name;
    }
  }
}

// A restore from a dump that fails puts the data and the archive back, and the base backup before it still
// restores to a moment; the window's first moment is exactly the earliest a restore accepts.
TEST_F(LocalArchiveTest, AFailedRestoreKeepsTheArchiveAndTheWindowsEdgesHold) {
  LocalEngine& engine = this->engine();
  msgs::ClusterResponse created = engine.create(archiving("ar3", 0));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int primary = portOf((*created.Results)[1]);
  engine.waitIdle();
  ASSERT_TRUE(psql(primary, "CREATE TABLE t (v text); INSERT INTO t VALUES ('one')").ok());
  const std::string base = backUp(engine, "ar3", "krel");
  ASSERT_TRUE(psql(primary, "INSERT INTO t VALUES ('two')").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string between = utcNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(psql(primary, "INSERT INTO t VALUES ('three')").ok());
  const std::string dump = backUp(engine, "ar3", "pgdump");

  const ClusterLayout layout(engine.dataDir(), "vexa", "ar3");
  // Only the dump's content is spoiled. The backup stays listed as completed, so the restore is
  // accepted and fails while it runs.
  std::ofstream(layout.backups() + "/" + dump + "/db1.dump", std::ios::trunc) << "not a dump";
  const auto before = archived(layout.archive());
  const std::string failed = restore(engine, "ar3", dump, "");
  EXPECT_NE(failed.find("failed, the data from before is back"), std::string::npos) << failed;
  // All three rows are back, in the order of their text.
  EXPECT_EQ(rows(primary), "one,three,two");
  // Whatever the restore archived goes; what was there comes back, and nothing is left aside.
  const auto after = archived(layout.archive());
  // A file that is missing afterwards counts as size 0, so it fails the comparison with its
  // earlier size. New files aren't checked here.
  for (const auto& [name, size] : before) EXPECT_EQ(after.contains(name) ? after.at(name) : 0, size) << name;
  for (const auto& entry : std::filesystem::directory_iterator(layout.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("archive.") ||
                 entry.path().filename().string().starts_with("archive-"))
        << entry.path();
  }

  // The window: from the end of the base backup, to now while the primary archives.
  msgs::ClusterResponse listed = engine.showBackups({"ar3", "vexa"});
  ASSERT_TRUE(listed.Results && !listed.Results->empty());
  // The window is the last line of the answer, after the lines of the backups.
  const std::string window = listed.Results->back();
  const std::string prefix = "recoverable from ";
  ASSERT_TRUE(window.starts_with(prefix)) << window;
  const std::string first = window.substr(prefix.size(), window.find(" to ") - prefix.size());
  EXPECT_TRUE(window.ends_with(" to now (point-in-time restore, krel backups)")) << window;
  std::string reason;
  const auto moment = parseRecoveryTarget(first, reason);
  ASSERT_TRUE(moment) << reason;
  // The window's start is kept in milliseconds, so one millisecond earlier is the nearest moment
  // that must be refused.
  const std::string justBefore = formatRecoveryTarget(*moment - std::chrono::milliseconds(1));
  EXPECT_NE(restore(engine, "ar3", base, justBefore).find("is before backup " + base), std::string::npos);
  EXPECT_NE(restore(engine, "ar3", base, "2999-01-01 00:00:00+00").find("after the end of the WAL archive"),
            std::string::npos);
  // The text that show prints is given back unchanged as the target, which checks that it survives
  // printing and parsing without losing precision.
  const std::string atFirst = restore(engine, "ar3", base, first);
  EXPECT_TRUE(atFirst.starts_with("running: ")) << atFirst << logged();
  EXPECT_EQ(atFirst.find("restoring from backup"), std::string::npos) << atFirst;
  // 'two' was committed after the base backup had ended, so the earliest moment has only 'one'.
  EXPECT_EQ(rows(primary), "one");
  // Goes forward again after a restore to an earlier moment. 'two' has to come from WAL archived
  // before that restore, so the restore must have left those segments in place.
  const std::string atBetween = restore(engine, "ar3", base, between);
  EXPECT_EQ(atBetween.find("restoring from backup"), std::string::npos) << atBetween;
  EXPECT_EQ(rows(primary), "one,two");
}

// A cluster made by an older sandbox archives with the older command until ours takes over at the restart.
TEST_F(LocalArchiveTest, ARestartedOldClusterTakesTheArchiveProgram) {
  LocalEngine& engine = this->engine();
  msgs::ClusterResponse created = engine.create(archiving("ar4", 0));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int primary = portOf((*created.Results)[1]);
  engine.waitIdle();
  const std::string dataDir = engine.dataDir();
  const ClusterLayout layout(dataDir, "vexa", "ar4");
  // PostgreSQL replaces %p with the path of the segment and %f with its file name.
  const std::string old =
      "archive_command = 'test ! -f " + layout.archive() + "/%f && cp %p " + layout.archive() + "/%f'\n";
  // When a setting occurs more than once in postgresql.conf, the last one counts, so appending is
  // enough to override the engine's line.
  std::ofstream(layout.node(0) + "/postgresql.conf", std::ios::app) << old;
  ASSERT_TRUE(superuser(primary, "SELECT pg_reload_conf()").ok());
  // A reload only signals the server, which reads the file a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(superuser(primary, "SHOW archive_command").output.find("test ! -f"), std::string::npos);

  // Adopted while it runs, and started again after it stopped.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    // Saved before the engine is stopped or destroyed, so the next one takes the cluster over from
    // this state.
    const std::string saved = engines_.back()->saveState();
    if (stopped) {
      engines_.back()->stop();
      // The first pass has already put the new command in place, so the old one is appended again
      // for the stopped server to start from.
      std::ofstream(layout.node(0) + "/postgresql.conf", std::ios::app) << old;
    }
    engines_.clear();
    LocalEngine& later = this->engine();
    // loadState gives a failure or nothing, so false means that the state was loaded.
    ASSERT_FALSE(later.loadState(saved));
    later.waitIdle();
    std::string command;
    for (int i = 0; i < 50; ++i) {
      command = superuser(primary, "SHOW archive_command").output;
      if (command.find("vexa-wal") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The whole command is compared, with quotes around both paths and the newline that ends the
    // output.
    EXPECT_EQ(command, "'" + dataDir + "/bin/vexa-wal' archive %p '" + layout.archive() + "' %f\n");
  }
}

}  // namespace
}  // namespace vexa::sandbox
