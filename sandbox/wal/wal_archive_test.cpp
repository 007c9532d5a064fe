// The archive program's own rules, on files in a scratch directory; the program itself is run for the
// statuses the servers act on.

#include "sandbox/wal/wal_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "sandbox/pg/child_process.h"

namespace vexa::sandbox::wal {
namespace {

constexpr const char* kSegment = "000000010000000000000003";

class WalArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/vexa-wal-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    archive_ = root_ + "/archive";
    std::filesystem::create_directory(archive_);
  }
  void TearDown() override {
    if (mounted_) ::umount2(archive_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(root_);
  }

  std::string write(const std::string& name, const std::string& contents) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every name in the archive, sorted, the temporary ones too.
  std::string listed() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archive_)) {
      names.insert(entry.path().filename().string());
    }
    std::string all;
    for (const auto& name : names) all += (all.empty() ? "" : " ") + name;
    return all;
  }

  std::string root_;
  std::string archive_;
  bool mounted_ = false;
};

TEST(WalFileName, OnlyTheNamesTheServersArchive) {
  struct Case {
    std::string name;
    bool wal;
  } cases[] = {
      {"000000010000000000000003", true},
      {"0000000A00000001000000FF.partial", true},
      {"00000002.history", true},
      {"000000010000000000000002.00000028.backup", true},
      {"00000001000000000000000", false},    // 23 digits
      {"0000000100000000000000030", false},  // 25
      {"00000001000000000000000a", false},   // lower case
      {"000000010000000000000003.tmp", false},
      {"00000002.history.partial", false},
      {"../00000001000000000000003", false},
      {"00000001/0000000000000003", false},
      {"", false},
      {".incoming-000000010000000000000003.7", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWalFileName(c.name), c.wal) << c.name;
  EXPECT_TRUE(isTemporaryName(".incoming-000000010000000000000003.7"));
}

TEST_F(WalArchiveTest, ArchivesWholeOnceAndAgainOnlyTheSameContent) {
  const std::string segment = std::string(100000, 'w') + "end";
  const std::string source = write("seg", segment);
  ASSERT_EQ(archiveFile(source, archive_, kSegment), std::nullopt);
  EXPECT_EQ(read(archive_ + "/" + kSegment), segment);
  EXPECT_EQ(listed(), kSegment);  // no temporary left
  struct stat info {};
  ASSERT_EQ(::stat((archive_ + "/" + kSegment).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Archived again byte for byte (a retry after a crash or a failover): success, the file untouched.
  EXPECT_EQ(archiveFile(write("again", segment), archive_, kSegment), std::nullopt);
  // Other content of the name, also of the same size: refused with the reason, the archived file kept.
  for (const std::string& other : {std::string(100000, 'w') + "END", std::string("short")}) {
    const auto refused = archiveFile(write("other", other), archive_, kSegment);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("exists with other content"), std::string::npos) << *refused;
  }
  EXPECT_EQ(read(archive_ + "/" + kSegment), segment);

  // A temporary copy left by an archiver that was killed goes with the next attempt; a living one's stays.
  const std::string next = "000000010000000000000004";
  const std::string dead = archive_ + "/.incoming-" + next + ".999999999";
  const std::string living = archive_ + "/.incoming-" + next + ".1";
  write("archive/.incoming-" + next + ".999999999", "half");
  write("archive/.incoming-" + next + ".1", "busy");
  ASSERT_EQ(archiveFile(source, archive_, next), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(living));
  std::filesystem::remove(living);
  std::filesystem::remove(archive_ + "/" + next);

  // A name that is not a WAL file's is refused before anything is written.
  for (const char* bad : {"../escape", "postgresql.conf", "000000010000000000000003/x"}) {
    const auto refused = archiveFile(source, archive_, bad);
    ASSERT_TRUE(refused) << bad;
    EXPECT_NE(refused->find("is not the name of a WAL file"), std::string::npos) << *refused;
  }
  EXPECT_EQ(listed(), kSegment);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}

TEST_F(WalArchiveTest, LinksAreNotFollowed) {
  const std::string source = write("seg", "segment");
  const std::string elsewhere = write("elsewhere", "not WAL");
  // A link under the segment's name: not written through, not taken for an archived copy.
  std::filesystem::create_symlink(elsewhere, archive_ + "/" + kSegment);
  EXPECT_TRUE(archiveFile(source, archive_, kSegment));
  EXPECT_EQ(read(elsewhere), "not WAL");
  // The archive directory itself a link; the source a link.
  std::filesystem::create_directory(root_ + "/real");
  std::filesystem::create_directory_symlink(root_ + "/real", root_ + "/linked");
  EXPECT_TRUE(archiveFile(source, root_ + "/linked", kSegment));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/real"));
  std::filesystem::create_symlink(source, root_ + "/source-link");
  EXPECT_TRUE(archiveFile(root_ + "/source-link", archive_, "000000010000000000000004"));
  // Restoring through a link in the archive, or onto one at the target, fails the same way.
  std::string reason;
  EXPECT_EQ(restoreFile(archive_, kSegment, root_ + "/restored", reason), Restored::Failed);
  std::filesystem::create_symlink(elsewhere, root_ + "/target-link");
  ASSERT_EQ(archiveFile(source, archive_, "000000010000000000000005"), std::nullopt);
  EXPECT_EQ(restoreFile(archive_, "000000010000000000000005", root_ + "/target-link", reason),
            Restored::Failed);
  EXPECT_EQ(read(elsewhere), "not WAL");
}

TEST_F(WalArchiveTest, AFullFilesystemLeavesNothingUnderTheName) {
  if (::mount("tmpfs", archive_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  mounted_ = true;
  const std::string segment(256 * 1024, 's');
  const std::string source = write("seg", segment);
  const auto failed = archiveFile(source, archive_, kSegment);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("No space left on device"), std::string::npos) << *failed;
  EXPECT_EQ(listed(), "");  // neither a truncated segment nor the temporary
  // Space comes back: the same segment is archived whole.
  ASSERT_EQ(::mount("tmpfs", archive_.c_str(), "tmpfs", MS_REMOUNT, "size=1m,mode=0700"), 0);
  ASSERT_EQ(archiveFile(source, archive_, kSegment), std::nullopt);
  EXPECT_EQ(read(archive_ + "/" + kSegment), segment);
}

TEST_F(WalArchiveTest, RestoresCopiesAndTellsAMissingFileApart) {
  ASSERT_EQ(archiveFile(write("seg", "segment"), archive_, kSegment), std::nullopt);
  std::string reason;
  const std::string target = root_ + "/RECOVERYXLOG";
  write("RECOVERYXLOG", "an older, longer file in the way");
  EXPECT_EQ(restoreFile(archive_, kSegment, target, reason), Restored::Copied) << reason;
  EXPECT_EQ(read(target), "segment");
  EXPECT_EQ(restoreFile(archive_, "000000010000000000000009", target, reason), Restored::Missing);
  EXPECT_EQ(restoreFile(archive_, "../seg", target, reason), Restored::Failed);
  std::filesystem::create_directory(archive_ + "/00000003.history");
  EXPECT_EQ(restoreFile(archive_, "00000003.history", target, reason), Restored::Failed);
  EXPECT_NE(reason.find("is not a regular file"), std::string::npos) << reason;
}

// The statuses the servers go by: 0 done, 1 failed or (quietly) missing, 126 a damaged archive, which ends
// replay instead of promoting early.
TEST_F(WalArchiveTest, TheProgramsStatuses) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "vexa-wal";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  std::filesystem::create_directory(archive_ + "/00000003.history");
  const std::string source = write("seg", "segment");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"archive", source, archive_, kSegment}, 0, ""},
      {{"archive", source, archive_, kSegment}, 0, ""},
      {{"archive", write("other", "other"), archive_, kSegment}, 1, "exists with other content"},
      {{"archive", source, archive_, "x"}, 1, "is not the name of a WAL file"},
      {{"restore", archive_, kSegment, root_ + "/restored"}, 0, ""},
      {{"restore", archive_, "000000010000000000000009", root_ + "/restored"}, 1, ""},
      {{"restore", archive_, "00000003.history", root_ + "/restored"}, 126, "is not a regular file"},
      {{"copy", source}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult ran = runChild({.argv = argv, .env = {}, .runAs = {}, .workingDirectory = {}});
    EXPECT_EQ(ran.exitCode, c.status) << c.args[0] << " " << c.args.back() << ": " << ran.output;
    if (c.says.empty()) {
      EXPECT_EQ(ran.output, "");
    } else {
      EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
    }
  }
  EXPECT_EQ(read(root_ + "/restored"), "segment");
}

}  // namespace
}  // namespace vexa::sandbox::wal
