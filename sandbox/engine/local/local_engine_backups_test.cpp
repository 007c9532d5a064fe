// Backups and restores of real clusters: one cluster serves the checks in order, as their costs are seconds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/codec/json.h"
#include "sandbox/engine/local/backup_store.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_fixture.h"
#include "sandbox/pg/child_process.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_queries.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {
namespace {

class LocalBackupsTest : public LocalEngineFixture {
 protected:
  static msgs::CreateClusterRequest createRequest(std::string name, int standbys) {
    msgs::CreateClusterRequest request = LocalEngineFixture::createRequest(std::move(name), standbys);
    request.Spec.Database.EnableArchiveMode = "Yes";
    return request;
  }

  static std::vector<std::string> backups(LocalEngine& engine, const std::string& name) {
    msgs::ClusterResponse shown = engine.showBackups({name, "vexa"});
    EXPECT_EQ(shown.Status.Code, "ok") << shown.Status.Msg;
    return shown.Results.value_or(std::vector<std::string>{});
  }

  // Backs the cluster up now and waits for the backup; its id.
  std::string backUp(LocalEngine& engine, const std::string& name, const std::string& method,
                     std::int64_t keep) {
    msgs::ClusterResponse started =
        engine.backup({.RequestHeader = {name, "vexa"}, .Method = method, .NumBackupsToKeep = keep});
    EXPECT_EQ(started.Status.Code, "ok") << started.Status.Msg;
    if (started.Status.Code != "ok") return {};
    engine.waitIdle();
    const std::string& line = started.Results->front();  // "Backup ID of cluster ..."
    return line.substr(7, line.find(' ', 7) - 7);
  }

  // Runs Python over a stored base backup's directory, with helpers: tar() the unpacked base tar, flip(tar)
  // the tar with a byte of a relation's data flipped, put(tar, name, compress) stores it in place of
  // base.tar.lz4 (keeping its owner), save() keeps the stored file aside and saved() gives it unpacked.
  void rewriteBackup(const std::string& dir, const std::string& steps) {
    const std::string script =
        "import io, os, shutil, subprocess, sys, tarfile\n"
        "d, keep = sys.argv[1], sys.argv[2]\n"
        "def unlz4(path): return subprocess.run(['lz4', '-d', '-c', path], check=True, "
        "capture_output=True).stdout\n"
        "def tar(): return unlz4(d + '/base.tar.lz4')\n"
        "def save(): shutil.copyfile(d + '/base.tar.lz4', keep)\n"
        "def saved(): return unlz4(keep)\n"
        "def flip(raw):\n"
        "    t = tarfile.open(fileobj=io.BytesIO(raw))\n"
        "    m = next(m for m in t.getmembers() if m.name.startswith('base/') and m.size >= 8192)\n"
        "    b = bytearray(raw); b[m.offset_data + 100] ^= 1; return bytes(b)\n"
        "def put(raw, name='base.tar.lz4', compress=True):\n"
        "    data = subprocess.run(['lz4', '-c'], input=raw, check=True, capture_output=True).stdout "
        "if compress else raw\n"
        "    st = os.stat(d + '/base.tar.lz4')\n"
        "    with open(d + '/' + name, 'wb') as f: f.write(data)\n"
        "    os.chown(d + '/' + name, st.st_uid, st.st_gid); os.chmod(d + '/' + name, 0o600)\n"
        "    if name != 'base.tar.lz4': os.unlink(d + '/base.tar.lz4')\n" +
        steps + "\n";
    ChildResult ran = runChild({.argv = {"/usr/bin/python3", "-c", script, dir, root_ + "/saved.tar.lz4"},
                                .env = {"PATH=/usr/bin:/bin"},
                                .runAs = {},
                                .workingDirectory = {}});
    ASSERT_TRUE(ran.ok()) << ran.describe();
  }

  // A cluster as a sandbox that stopped during a backup stored it: backing up, its backup running.
  LocalCluster backingUp(const std::string& name, const std::string& id, const std::string& method) const {
    LocalCluster stored;
    stored.Resource.ObjectMeta.Namespace = "vexa";
    stored.Resource.ObjectMeta.Name = name;
    stored.Resource.Status.State = kvr::v1::VexaClusterState{"backing up"};
    stored.Nodes = std::vector<LocalNode>{{.Index = 0, .Port = ports_.first, .Role = "primary"}};
    BackupRecord running;
    running.Id = id;
    running.Method = method;
    running.State = "running";
    stored.Backups = std::vector<BackupRecord>{running};
    return stored;
  }

  ChildResult psql(int port, const std::string& sql) {
    return LocalEngineFixture::psql(port, "appuser", "app-secret", sql);
  }

  // The rows of t, read until they are `expected` (a standby may lag) or a few seconds pass.
  std::string rows(int port, const std::string& expected = {}) {
    ChildResult read;
    for (int i = 0; i < 100; ++i) {
      read = psql(port, "SELECT string_agg(v, ',' ORDER BY v) FROM t");
      if (expected.empty() || read.output == expected + "\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return read.ok() ? read.output.substr(0, read.output.size() - 1) : "(" + read.describe() + ")";
  }

  static std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros));
    return text;
  }
};

TEST_F(LocalBackupsTest, BacksUpRestoresAndCreatesFromBackups) {
  LocalEngine& engine = this->engine();
  msgs::ClusterResponse created = engine.create(createRequest("bk1", 1));
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  const int primary = portOf((*created.Results)[1]);
  const int standby = portOf((*created.Results)[2]);
  engine.waitIdle();
  std::string message;
  ASSERT_EQ(state(engine, "bk1", &message), "running") << message << logged();

  ASSERT_TRUE(psql(primary, "CREATE TABLE t (v text); INSERT INTO t VALUES ('one')").ok());
  const std::string base = backUp(engine, "bk1", "krel", 0);
  std::vector<std::string> listed = backups(engine, "bk1");
  ASSERT_EQ(listed.size(), 2u);  // the backup, and how far back a restore reaches
  EXPECT_TRUE(listed[0].starts_with(base + "  krel  now  completed  ")) << listed[0] << logged();
  EXPECT_TRUE(listed[1].starts_with("recoverable from ")) << listed[1];
  EXPECT_TRUE(listed[1].ends_with(" to now (point-in-time restore, krel backups)")) << listed[1];
  EXPECT_NE(listed[0].find(" MiB in "), std::string::npos) << listed[0];
  const ClusterLayout layout(engine.dataDir(), "vexa", "bk1");
  for (const char* file : {"base.tar.lz4", "pg_wal.tar", "backup_manifest", "backup.json"}) {
    EXPECT_TRUE(std::filesystem::exists(layout.backups() + "/" + base + "/" + file)) << file;
  }
  {
    // The WAL is checked as well as the files: a copy whose WAL segment lost its first pages is refused.
    const std::string damaged = root_ + "/wal-damaged";
    std::filesystem::copy(layout.backups() + "/" + base, damaged, std::filesystem::copy_options::recursive);
    const PgCommands commands(bindir_, engine.serverUser());
    const PgQueries queries(commands, socketDirectory(engine.dataDir()), "corvan");
    const BackupStore store(commands, queries, socketDirectory(engine.dataDir()), "corvan");
    ASSERT_FALSE(makePrivateDirectory(damaged, engine.serverUser()));  // the servers' user unpacks the WAL
    for (const char* file : {"base.tar.lz4", "pg_wal.tar", "backup_manifest"}) {
      ASSERT_EQ(::chmod((damaged + "/" + file).c_str(), 0644), 0) << file;
    }
    EXPECT_EQ(store.verifyBaseBackup(damaged), std::nullopt);
    ChildResult zeroed = runChild(
        {.argv = {"/usr/bin/python3", "-c",
                  "import io, sys, tarfile\n"
                  "path = sys.argv[1]\n"
                  "src = tarfile.open(path); members = [(m, src.extractfile(m).read()) for m in src]\n"
                  "src.close()\n"
                  "with tarfile.open(path, 'w', format=tarfile.USTAR_FORMAT) as out:\n"
                  "    for m, data in members:\n"
                  "        if m.size > 65536: data = bytes(65536) + data[65536:]\n"
                  "        out.addfile(m, io.BytesIO(data))\n",
                  damaged + "/pg_wal.tar"},
         .env = {"PATH=/usr/bin:/bin"},
         .runAs = {},
         .workingDirectory = {}});
    ASSERT_TRUE(zeroed.ok()) << zeroed.describe();
    const std::optional<std::string> refused = store.verifyBaseBackup(damaged);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("the backup's WAL does not parse (pg_waldump)"), std::string::npos) << *refused;
    EXPECT_FALSE(std::filesystem::exists(damaged + ".wal-check"));
  }

  // Two later writes with a moment between them.
  ASSERT_TRUE(psql(primary, "INSERT INTO t VALUES ('two')").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string between = utcNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(psql(primary, "INSERT INTO t VALUES ('three')").ok());
  const std::string dump = backUp(engine, "bk1", "pgdump", 0);
  ASSERT_EQ(backups(engine, "bk1").size(), 3u);
  EXPECT_NE(backups(engine, "bk1")[1].find("pgdump  now  completed"), std::string::npos);

  // Refused with the reason, and nothing stopped.
  struct Refusal {
    std::string id, timestamp, says;
  } refusals[] = {
      {"nosuch", "", "backup 'nosuch' not found"},
      {base, "2000-01-01T00:00:00Z", "is before backup"},
      {base, "2999-01-01 00:00:00+00", "after the end of the WAL archive"},
      {base, "16.12.2026 21:30", "neither RFC 3339"},
      {dump, between, "logical dump"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.timestamp);
    msgs::ClusterResponse refused =
        engine.restore({.RequestHeader = {"bk1", "vexa"}, .BackupId = r.id, .RestoreTimestamp = r.timestamp});
    EXPECT_EQ(refused.Status.Code, "error");
    EXPECT_NE(refused.Status.Msg.find(r.says), std::string::npos) << refused.Status.Msg;
  }
  EXPECT_EQ(state(engine, "bk1"), "running");
  EXPECT_EQ(rows(primary), "one,three,two");

  // To the moment between the writes; the standby is rebuilt and follows.
  msgs::ClusterResponse restored =
      engine.restore({.RequestHeader = {"bk1", "vexa"}, .BackupId = base, .RestoreTimestamp = between});
  ASSERT_EQ(restored.Status.Code, "ok") << restored.Status.Msg;
  EXPECT_EQ(state(engine, "bk1"), "restoring");
  engine.waitIdle();
  ASSERT_EQ(state(engine, "bk1", &message), "running") << message << logged();
  EXPECT_EQ(message.find("failed"), std::string::npos) << message;
  EXPECT_EQ(rows(primary), "one,two");
  EXPECT_EQ(rows(standby, "one,two"), "one,two");
  ASSERT_TRUE(psql(primary, "INSERT INTO t VALUES ('four')").ok());  // writable: promoted
  // The data from before the restore went to the trash, which is emptied in the background.
  EXPECT_FALSE(std::filesystem::exists(layout.node(0) + ".before-restore"));
  EXPECT_TRUE(!std::filesystem::exists(layout.trash()) || std::filesystem::is_empty(layout.trash()));

  // A byte of a relation flipped in the stored, compressed tar: the restore is refused before it unpacks,
  // and the data from before is back.
  const std::string baseDir = layout.backups() + "/" + base;
  ASSERT_NO_FATAL_FAILURE(rewriteBackup(baseDir, "save(); put(flip(tar()))"));
  ASSERT_EQ(engine.restore({.RequestHeader = {"bk1", "vexa"}, .BackupId = base}).Status.Code, "ok");
  engine.waitIdle();
  ASSERT_EQ(state(engine, "bk1", &message), "running") << message << logged();
  EXPECT_NE(message.find("the backup does not match its manifest: "), std::string::npos) << message;
  EXPECT_NE(message.find(" has checksum "), std::string::npos) << message;
  EXPECT_EQ(rows(primary), "four,one,two");

  // A backup stored before compression (a plain base.tar) still restores: to its end, and from the dump.
  ASSERT_NO_FATAL_FAILURE(rewriteBackup(baseDir, "put(saved(), 'base.tar', compress=False)"));
  ASSERT_FALSE(std::filesystem::exists(baseDir + "/base.tar.lz4"));
  ASSERT_EQ(engine.restore({.RequestHeader = {"bk1", "vexa"}, .BackupId = base}).Status.Code, "ok");
  engine.waitIdle();
  EXPECT_EQ(rows(primary), "one");
  ASSERT_EQ(engine.restore({.RequestHeader = {"bk1", "vexa"}, .BackupId = dump}).Status.Code, "ok");
  engine.waitIdle();
  ASSERT_EQ(state(engine, "bk1", &message), "running") << message << logged();
  EXPECT_EQ(rows(primary), "one,three,two");
  EXPECT_EQ(rows(standby, "one,three,two"), "one,three,two");

  // Keeping two: the oldest completed backup goes, files and all.
  const std::string newest = backUp(engine, "bk1", "krel", 2);
  listed = backups(engine, "bk1");
  ASSERT_EQ(listed.size(), 3u) << logged();
  EXPECT_TRUE(listed[0].starts_with(dump)) << listed[0];
  EXPECT_TRUE(listed[1].starts_with(newest)) << listed[1];
  EXPECT_FALSE(std::filesystem::exists(layout.backups() + "/" + base));

  // A schedule is checked and shown with its next run.
  msgs::ClusterResponse bad = engine.backup({.RequestHeader = {"bk1", "vexa"}, .Schedule = "0 25 * * *"});
  EXPECT_NE(bad.Status.Msg.find("hour '25' is outside 0-23"), std::string::npos) << bad.Status.Msg;
  ASSERT_EQ(engine.backup({.RequestHeader = {"bk1", "vexa"}, .Schedule = "0 3 * * *", .NumBackupsToKeep = 2})
                .Status.Code,
            "ok");
  listed = backups(engine, "bk1");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_NE(listed[2].find("scheduled '0 3 * * *', keeping 2, next run "), std::string::npos) << listed[2];
  EXPECT_TRUE(listed[3].starts_with("recoverable from ")) << listed[3];

  // A pg_dump archive of the dump loaded into a new cluster; a missing file refused before anything runs.
  msgs::CreateClusterRequest fromFile = createRequest("bk2", 0);
  fromFile.Spec.Database.FromBackupFile = root_ + "/no-such.dump";
  msgs::ClusterResponse refused = engine.create(fromFile);
  EXPECT_NE(refused.Status.Msg.find("no such file or directory"), std::string::npos) << refused.Status.Msg;
  // A copy readable by anyone, as a file from elsewhere would be: bk1's own files are private to its user.
  const std::string appDump = root_ + "/app.dump";
  ASSERT_TRUE(std::filesystem::copy_file(layout.backups() + "/" + dump + "/db1.dump",  // "app", by name order
                                         appDump));
  ASSERT_EQ(::chmod(appDump.c_str(), 0644), 0);
  fromFile.Spec.Database.FromBackupFile = appDump;
  msgs::ClusterResponse second = engine.create(fromFile);
  ASSERT_EQ(second.Status.Code, "ok") << second.Status.Msg;
  engine.waitIdle();
  ASSERT_EQ(state(engine, "bk2", &message), "running") << message << logged();
  EXPECT_EQ(rows(portOf((*second.Results)[1])), "one,three,two");

  // A base-backup tar made by hand, its WAL inside: a new cluster starts from it, with the engine's settings
  // and access rules in place of the tar's.
  // Made as bk1's user through its socket directory, then handed over readable to anyone, as a file from
  // elsewhere would be: bk3's user reads it, and could not read a file private to bk1's.
  const std::string byHand = root_ + "/by-hand";
  const std::optional<RunAs> bk1User = engine.clusterUser("vexa", "bk1");
  ASSERT_FALSE(makePrivateDirectory(byHand, bk1User));
  ChildResult tarred = runChild(
      {.argv = {bindir_ + "/pg_basebackup", "--pgdata=" + byHand, "--format=tar", "--wal-method=fetch",
                "--checkpoint=fast", "--host=" + engine.socketDirectoryOf("vexa", "bk1"),
                "--port=" + std::to_string(primary), "--username=corvan", "--no-password"},
       .env = {"PATH=/usr/bin:/bin"},
       .runAs = bk1User,
       .workingDirectory = {}});
  ASSERT_TRUE(tarred.ok()) << tarred.describe();
  ::chmod(byHand.c_str(), 0755);
  ::chmod((byHand + "/base.tar").c_str(), 0644);
  msgs::CreateClusterRequest fromTar = createRequest("bk3", 0);
  fromTar.Spec.Database.FromBackupFile = byHand + "/base.tar";
  msgs::ClusterResponse third = engine.create(fromTar);
  ASSERT_EQ(third.Status.Code, "ok") << third.Status.Msg;
  engine.waitIdle();
  ASSERT_EQ(state(engine, "bk3", &message), "running") << message << logged();
  EXPECT_EQ(rows(portOf((*third.Results)[1])), "one,three,two");
  fromTar.Name = "bk4";
  fromTar.Spec.Database.FromBackupFile = "/etc";
  EXPECT_NE(engine.create(fromTar).Status.Msg.find("cannot read /etc as user postgres: not a regular file"),
            std::string::npos);

  // Deleted without -d and its data directories lost, the cluster comes back from its newest backup.
  ASSERT_TRUE(psql(primary, "INSERT INTO t VALUES ('five')").ok());
  ASSERT_EQ(engine.remove({.Name = "bk1", .Namespace = "vexa", .DeleteData = false}).Status.Code, "ok");
  std::filesystem::remove_all(layout.node(0));
  std::filesystem::remove_all(layout.node(1));
  msgs::CreateClusterRequest again = createRequest("bk1", 0);
  again.Spec.Database.RestoreData = true;
  again.Spec.Backup = {.Enabled = true, .NumBackupsToKeep = "3", .Schedule = "0 3 * * *"};
  msgs::ClusterResponse recreated = engine.create(again);
  ASSERT_EQ(recreated.Status.Code, "ok") << recreated.Status.Msg;
  engine.waitIdle();
  ASSERT_EQ(state(engine, "bk1", &message), "running") << message << logged();
  EXPECT_EQ(rows(portOf((*recreated.Results)[1])), "one,three,two");
  listed = backups(engine, "bk1");
  // The former cluster's two, to restore from, the manifest's schedule and the window.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_NE(listed[2].find("krel  scheduled '0 3 * * *', keeping 3, next run "), std::string::npos)
      << listed[2];

  // The sandbox was down when the schedule was due: the next one runs the backup once at start.
  std::string saved = engine.saveState();
  const std::size_t next = saved.find("\"NextAt\":");
  ASSERT_NE(next, std::string::npos) << saved;
  saved.replace(next, saved.find_first_of(",}", next) - next, "\"NextAt\":1");
  engines_.clear();  // gone without stopping the servers
  LocalEngine& later = this->engine();
  ASSERT_FALSE(later.loadState(saved));
  for (int i = 0; i < 300 && backups(later, "bk1").size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  later.waitIdle();
  listed = backups(later, "bk1");
  ASSERT_EQ(listed.size(), 5u) << logged();
  EXPECT_NE(listed[2].find("krel  now  completed"), std::string::npos) << listed[2] << logged();
  EXPECT_EQ(listed[3].find("next run 1970"), std::string::npos) << listed[3];
}

// A state file whose backup records would name paths outside backups/ is not one this sandbox wrote: the
// start is refused before anything is touched, and what a cut-short backup's id names is not removed.
TEST_F(LocalBackupsTest, RefusesStoredBackupIdsTheSandboxDoesNotMake) {
  LocalEngine& engine = this->engine();
  const std::string dataDir = engine.dataDir();
  const ClusterLayout layout(dataDir, "vexa", "bk9");
  std::filesystem::create_directories(layout.backups());  // so that "backups/../../../victim" resolves
  std::filesystem::create_directories(dataDir + "/victim");
  std::ofstream(dataDir + "/victim/keep") << "kept";
  struct Case {
    std::string id, method, says;
  };
  const Case cases[] = {
      {"../../../victim", "krel", "backup id '../../../victim' is not one the sandbox makes"},
      {"20261217-101500-1/../../../../victim", "krel", "is not one the sandbox makes"},
      {"20261217-101500-", "krel", "is not one the sandbox makes"},
      {"2026121a-101500-1", "krel", "is not one the sandbox makes"},
      {"", "pgdump", "backup id '' is not one the sandbox makes"},
      {"20261217-101500-1\x1b[2J", "krel", "backup id '20261217-101500-1\\x1b[2J'"},
      {"20261217-101500-1", "../krel", "backup 20261217-101500-1 has the unknown method '../krel'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const LocalCluster stored = backingUp("bk9", c.id, c.method);
    const LocalState state{
        .UidCounter = 1, .BackupCounter = 1, .Clusters = std::vector<LocalCluster>{stored}};
    const std::optional<std::string> refused = engine.loadState(codec::writeJson(state));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("cluster bk9 in vexa: ")) << *refused;
    EXPECT_NE(refused->find(c.says), std::string::npos) << *refused;
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/victim/keep"));
  }
  EXPECT_EQ(state(engine, "bk9"), "(cluster bk9 not found in namespace vexa)");
}

// What a stop left half-done goes at the next start: a cut-short backup with the scratch copy of its WAL, and
// the trash; nothing in the trash is taken for data to put back.
TEST_F(LocalBackupsTest, StartRemovesWhatAStopLeftHalfDone) {
  LocalEngine& engine = this->engine();
  const ClusterLayout layout(engine.dataDir(), "vexa", "bk8");
  const std::string id = "20261217-101500-1";
  const std::vector<std::string> leftovers{layout.backups() + "/" + id,
                                           BackupStore::walScratch(layout.backups() + "/" + id),
                                           layout.trash() + "/node0-1-1/base"};
  for (const std::string& dir : leftovers) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/file") << "left";
  }
  const LocalCluster stored = backingUp("bk8", id, "krel");
  const LocalState state{.UidCounter = 1, .BackupCounter = 1, .Clusters = std::vector<LocalCluster>{stored}};
  ASSERT_EQ(engine.loadState(codec::writeJson(state)), std::nullopt);
  engine.waitIdle();
  for (const std::string& dir : leftovers) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  EXPECT_TRUE(std::filesystem::is_empty(layout.trash()));
  EXPECT_FALSE(std::filesystem::exists(layout.node(0))) << logged();
  const std::vector<std::string> listed = backups(engine, "bk8");
  ASSERT_FALSE(listed.empty());
  EXPECT_NE(listed[0].find("failed: the sandbox stopped while the backup ran"), std::string::npos)
      << listed[0];
}

// backups/ is writable by the servers' user: only a real directory named as the sandbox names backups, whose
// record gives that id and a known method, is a backup to restore from.
TEST(BackupStoreRecorded, TakesOnlyRecordsOfTheSandboxsOwnForm) {
  std::string pattern = "/tmp/vexa-recorded-XXXXXX";
  const std::string root = ::mkdtemp(pattern.data());
  const std::string backups = root + "/backups";
  const auto plant = [&](const std::string& directory, const std::string& id, const std::string& method) {
    std::filesystem::create_directories(backups + "/" + directory);
    BackupRecord record;
    record.Id = id;
    record.Method = method;
    record.State = "completed";
    ASSERT_FALSE(BackupStore::writeRecord(backups + "/" + directory, record, std::nullopt));
  };
  plant("20261217-101500-1", "20261217-101500-1", "krel");
  plant("evil", "evil", "krel");
  plant("20261217-101500-2", "../../victim", "krel");
  plant("20261217-101500-3", "20261217-101500-3", "sh");
  plant("20261217-101500-4\x1b[2J", "20261217-101500-4\x1b[2J", "pgdump");
  std::filesystem::create_directories(root + "/elsewhere/20261217-101500-5");
  BackupRecord elsewhere;
  elsewhere.Id = "20261217-101500-5";
  elsewhere.Method = "krel";
  elsewhere.State = "completed";
  ASSERT_FALSE(BackupStore::writeRecord(root + "/elsewhere/20261217-101500-5", elsewhere, std::nullopt));
  std::filesystem::create_directory_symlink(root + "/elsewhere/20261217-101500-5",
                                            backups + "/20261217-101500-5");

  std::vector<std::string> ids;
  for (const BackupRecord& record : BackupStore::recorded(backups)) ids.push_back(record.Id);
  EXPECT_EQ(ids, std::vector<std::string>{"20261217-101500-1"});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vexa::sandbox
