#include "sandbox/engine/local/backup_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/pg/child_process.h"

namespace vexa::sandbox {
namespace {

// Tars from outside, made with python3's tarfile, which writes any member type asked for.
class OutsideTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 makes the test's tars";
    if (::geteuid() == 0) {
      std::string reason;
      runAs_ = lookupUser("postgres", reason);
      if (!runAs_) GTEST_SKIP() << reason;
    }
    std::string pattern = "/tmp/vexa-tar-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);  // the servers' user reads the tars and unpacks below
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // A tar at `file` of the members that `members` (Python statements on a tarfile `t`) add.
  void makeTar(const std::string& file, const std::string& members) {
    const std::string script =
        "import io, tarfile\n"
        "def reg(name, data=b'', mode=0o644):\n"
        "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; t.addfile(i, io.BytesIO(data))\n"
        "def special(name, kind, link=''):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.mode = 0o777\n"
        "    i.devmajor, i.devminor = 1, 3; t.addfile(i)\n"
        "def folder(name, mode=0o777):\n"
        "    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = mode; t.addfile(i)\n"
        "with tarfile.open('" +
        file + "', 'w', format=tarfile.GNU_FORMAT) as t:\n" + members;
    ChildResult made = runChild({.argv = {"/usr/bin/python3", "-c", script},
                                 .env = {"PATH=/usr/bin:/bin"},
                                 .runAs = {},
                                 .workingDirectory = {}});
    ASSERT_TRUE(made.ok()) << made.describe();
    ::chmod(file.c_str(), 0644);
  }

  std::optional<std::string> unpack(const std::string& file, const std::string& dataDir) {
    const PgCommands commands("", runAs_);
    const PgQueries queries(commands, root_, "postgres");
    return BackupStore(commands, queries, root_, "postgres").unpackTar(file, dataDir);
  }

  std::optional<RunAs> runAs_;
  std::string root_;
};

unsigned modeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(OutsideTarTest, TakesOnlyDirectoriesAndRegularFiles) {
  const std::string version = "    reg('PG_VERSION', b'15\\n')\n";
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> reasons;  // one of them is named
  };
  const std::vector<Case> cases = {
      // The FIFO once held pg_ctl, and with it the whole sandbox, for ever.
      {"FIFO", "    special('PG_VERSION', tarfile.FIFOTYPE)\n", {"the tar file holds a FIFO (PG_VERSION)"}},
      {"symbolic link",
       version + "    special('pg_wal', tarfile.SYMTYPE, '/tmp')\n",
       {"the tar file holds a symbolic link (pg_wal)"}},
      {"link under a directory",
       version + "    folder('base')\n    special('base/1', tarfile.SYMTYPE, '../..')\n",
       {"the tar file holds a symbolic link (base/1)"}},
      {"hard link",
       version + "    folder('global')\n    special('global/copy', tarfile.LNKTYPE, 'PG_VERSION')\n",
       {"the tar file holds a hard link ("}},
      // An unprivileged tar cannot make one at all; either way the member is named.
      {"device",
       version + "    special('null', tarfile.CHRTYPE)\n",
       {"the tar file holds a character device (null)", "null: Cannot mknod"}},
      {"no data directory", "    reg('README', b'hello')\n", {"no PG_VERSION at its top"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = root_ + "/outside.tar";
    makeTar(file, c.members);
    const std::string dataDir = root_ + "/data";
    const std::optional<std::string> refused = unpack(file, dataDir);
    ASSERT_TRUE(refused);
    bool named = false;
    for (const std::string& reason : c.reasons) named = named || refused->find(reason) != std::string::npos;
    EXPECT_TRUE(named) << *refused;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dataDir))) << "left behind";
  }

  // A good one unpacks, with the modes PostgreSQL requires whatever the tar said.
  makeTar(root_ + "/good.tar",
          version +
              "    folder('base', 0o755)\n    folder('base/1', 0o555)\n"
              "    reg('base/1/1259', b'x' * 8192, 0o4755)\n    reg('postgresql.conf', b'', 0o666)\n");
  const std::string dataDir = root_ + "/good";
  ASSERT_FALSE(unpack(root_ + "/good.tar", dataDir));
  const std::pair<std::string, unsigned> modes[] = {
      {"", 0700},
      {"/base", 0700},
      {"/base/1", 0700},
      {"/base/1/1259", 0600},
      {"/PG_VERSION", 0600},
      {"/postgresql.conf", 0600},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(modeOf(dataDir + path), mode) << path;
  EXPECT_EQ(std::filesystem::file_size(dataDir + "/base/1/1259"), 8192u);
}

// Our own backups lie where the servers' user can write: a pg_wal turned into a link is refused before the
// WAL is unpacked through it.
TEST_F(OutsideTarTest, BaseBackupsAreCheckedBeforeTheirWalGoesIn) {
  const std::string backup = root_ + "/backup";
  const std::string elsewhere = root_ + "/elsewhere";
  std::filesystem::create_directories(backup);
  std::filesystem::create_directories(elsewhere);
  ::chmod(backup.c_str(), 0755);
  ::chmod(elsewhere.c_str(), 0777);
  makeTar(backup + "/base.tar",
          "    reg('PG_VERSION', b'15\\n')\n    special('pg_wal', tarfile.SYMTYPE, '" + elsewhere + "')\n");
  makeTar(backup + "/pg_wal.tar", "    reg('000000010000000000000001', b'w' * 512)\n");
  const PgCommands commands("", runAs_);
  const PgQueries queries(commands, root_, "postgres");
  const BackupStore store(commands, queries, root_, "postgres");
  const std::optional<std::string> refused = store.unpackBaseBackup(backup, root_ + "/data");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("the base backup holds a symbolic link (pg_wal)"), std::string::npos) << *refused;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  makeTar(backup + "/base.tar", "    reg('PG_VERSION', b'15\\n')\n    folder('pg_wal')\n");
  ASSERT_FALSE(store.unpackBaseBackup(backup, root_ + "/data"));
  EXPECT_EQ(modeOf(root_ + "/data/pg_wal/000000010000000000000001"), 0600u);
}

}  // namespace
}  // namespace vexa::sandbox
