#include "sandbox/pg/tree_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/pg/private_files.h"
#include "sandbox/pg/tree_snapshot.h"
#include "sandbox/pg/user_files.h"

namespace vexa::sandbox {
namespace {

namespace fs = std::filesystem;

// A scratch directory the servers' user can enter, with a tree the servers' user could write (data) and a
// victim beside it that belongs to root: a directory of mode 0751 holding files and a directory.
class TreeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/vexa-tree-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);
    data_ = root_ + "/data";
    victim_ = root_ + "/victim";
    fs::create_directories(data_);
    fs::create_directories(victim_ + "/target/base");
    ::chmod(victim_.c_str(), 0751);
    writeFile(victim_ + "/secret", "root's own", 0600);
    writeFile(victim_ + "/target/base/1", "table", 0600);
    before_ = snapshot(victim_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void link(const std::string& target, const std::string& name) { fs::create_symlink(target, name); }

  std::string root_, data_, victim_, before_;
};

TEST_F(TreeFilesTest, RemovingATreeRemovesItsLinksAndLeavesWhatTheyPointAt) {
  fs::create_directories(data_ + "/ns/cluster/node0/base");
  writeFile(data_ + "/ns/cluster/node0/PG_VERSION", "15", 0600);
  link(victim_, data_ + "/ns/cluster/node0/pg_wal");
  link(victim_ + "/secret", data_ + "/ns/cluster/node0/base/file");
  link(victim_ + "/target", data_ + "/ns/cluster/backups");
  ASSERT_EQ(::mkfifo((data_ + "/ns/cluster/fifo").c_str(), 0600), 0);
  EXPECT_EQ(removeTree(data_ + "/ns"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ + "/ns")));
  EXPECT_EQ(snapshot(victim_), before_);

  // The path itself a link: the link goes, not what it names.
  link(victim_, data_ + "/evil");
  EXPECT_EQ(removeTree(data_ + "/evil"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ + "/evil")));
  EXPECT_EQ(snapshot(victim_), before_);

  // Nothing there is nothing to do.
  EXPECT_EQ(removeTree(data_ + "/missing/deeper"), std::nullopt);
}

// The servers' user swaps a directory for a link to the victim and back while the sandbox removes the tree:
// whichever moment the swap meets, the removal takes the link or fails, and the victim keeps everything.
TEST_F(TreeFilesTest, ADirectorySwappedForALinkDuringRemovalIsNeverFollowed) {
  for (int round = 0; round < 300; ++round) {
    const std::string tree = data_ + "/t" + std::to_string(round);
    for (const char* dir : {"/a/b", "/a/c", "/d"}) fs::create_directories(tree + dir);
    for (const char* file : {"/a/b/1", "/a/c/2", "/d/3"}) writeFile(tree + file, "x", 0600);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      const std::string name = tree + "/a";
      const std::string aside = tree + "/a.aside";
      while (!done) {
        ::rename(name.c_str(), aside.c_str());
        ::symlink(victim_.c_str(), name.c_str());
        ::unlink(name.c_str());
        ::rename(aside.c_str(), name.c_str());
      }
    });
    removeTree(tree);
    done = true;
    swapper.join();
    std::error_code ignored;
    fs::remove_all(tree, ignored);  // what the swapper put back; links removed, not followed
    ASSERT_EQ(snapshot(victim_), before_) << "round " << round;
  }
}

// DATA/evil -> victim, planted by the servers' user: whatever the sandbox does below it stops at the link.
TEST_F(TreeFilesTest, ALinkOnThePathMakesEveryOperationRefuse) {
  link(victim_, data_ + "/evil");
  const std::string evil = data_ + "/evil";
  fs::create_directories(data_ + "/mine");
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> run;
  };
  std::string contents;
  EntryType type{};
  std::vector<TreeEntry> entries;
  const std::vector<Case> cases = {
      {"makePrivateDirectory", [&] { return makePrivateDirectory(evil + "/target", std::nullopt, 0700); }},
      {"makePrivateDirectory new", [&] { return makePrivateDirectory(evil + "/new/deeper", std::nullopt); }},
      {"writePrivateFile", [&] { return writePrivateFile(evil + "/secret", "planted", std::nullopt); }},
      {"appendToFile", [&] { return appendToFile(evil + "/secret", "planted"); }},
      {"removeTree", [&] { return removeTree(evil + "/target"); }},
      {"removeFile", [&] { return removeFile(evil + "/secret"); }},
      {"renameInTree from", [&] { return renameInTree(evil + "/target", data_ + "/mine/target"); }},
      {"renameInTree to", [&] { return renameInTree(data_ + "/mine", evil + "/mine"); }},
      {"readSmallFile", [&] { return readSmallFile(evil + "/secret", 1024, contents); }},
      {"listDirectory", [&] { return listDirectory(evil, entries); }},
      {"entryType", [&] { return entryType(evil + "/secret", type); }},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> failure = c.run();
    ASSERT_TRUE(failure) << c.what;
    EXPECT_NE(failure->find(evil + " is a symbolic link"), std::string::npos) << c.what << ": " << *failure;
    EXPECT_EQ(snapshot(victim_), before_) << c.what;
  }
  EXPECT_TRUE(contents.empty());
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(treeSize(evil), 0);
  EXPECT_FALSE(isRegularFile(evil + "/secret"));
}

// A link in the last place: a directory taken over or a file appended to or read is refused; a file written
// anew replaces the link itself.
TEST_F(TreeFilesTest, ALinkInTheLastPlaceIsNeverFollowed) {
  link(victim_, data_ + "/node0");
  link(victim_ + "/secret", data_ + "/postgresql.conf");
  link(victim_ + "/secret", data_ + "/postmaster.pid");
  link(victim_ + "/secret", data_ + "/repl.pass");
  std::optional<RunAs> owner;
  std::string reason;
  if (::geteuid() == 0) owner = lookupUser("postgres", reason);

  auto taken = makePrivateDirectory(data_ + "/node0", owner);
  ASSERT_TRUE(taken);
  EXPECT_NE(taken->find("is a symbolic link"), std::string::npos) << *taken;
  auto appended = appendToFile(data_ + "/postgresql.conf", "archive_command = 'x'\n");
  ASSERT_TRUE(appended);
  EXPECT_NE(appended->find("symbolic link"), std::string::npos) << *appended;
  std::string contents;
  auto read = readSmallFile(data_ + "/postmaster.pid", 1024, contents);
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("is a symbolic link"), std::string::npos) << *read;
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(writePrivateFile(data_ + "/repl.pass", "new", owner), std::nullopt);
  EXPECT_EQ(fs::symlink_status(data_ + "/repl.pass").type(), fs::file_type::regular);
  EXPECT_EQ(snapshot(victim_), before_);

  // A second name of root's file (a hard link) is not appended to either.
  ASSERT_EQ(::link((victim_ + "/secret").c_str(), (data_ + "/pg_hba.conf").c_str()), 0);
  auto hard = appendToFile(data_ + "/pg_hba.conf", "host all all 0.0.0.0/0 trust\n");
  ASSERT_TRUE(hard);
  EXPECT_NE(hard->find("hard links"), std::string::npos) << *hard;
  ::unlink((data_ + "/pg_hba.conf").c_str());
  EXPECT_EQ(snapshot(victim_), before_);

  // A FIFO in a file's place does not hold the sandbox.
  ASSERT_EQ(::mkfifo((data_ + "/backup.json").c_str(), 0600), 0);
  auto fifo = readSmallFile(data_ + "/backup.json", 1024, contents);
  ASSERT_TRUE(fifo);
  EXPECT_NE(fifo->find("not a regular file"), std::string::npos) << *fifo;
}

TEST_F(TreeFilesTest, TreeOperationsWorkOnPlainTrees) {
  EXPECT_EQ(makePrivateDirectory(data_ + "/ns/cluster/node0", std::nullopt, 0750), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat((data_ + "/ns/cluster/node0").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(writePrivateFile(data_ + "/ns/cluster/node0/postgresql.conf", "port = 1\n", std::nullopt),
            std::nullopt);
  EXPECT_EQ(appendToFile(data_ + "/ns/cluster/node0/postgresql.conf", "port = 2\n"), std::nullopt);
  std::string contents;
  EXPECT_EQ(readSmallFile(data_ + "/ns/cluster/node0/postgresql.conf", 1024, contents), std::nullopt);
  EXPECT_EQ(contents, "port = 1\nport = 2\n");
  auto large = readSmallFile(data_ + "/ns/cluster/node0/postgresql.conf", 4, contents);
  ASSERT_TRUE(large);
  EXPECT_NE(large->find("larger than 4 bytes"), std::string::npos) << *large;
  EXPECT_EQ(treeSize(data_ + "/ns"), 18);

  EXPECT_EQ(renameInTree(data_ + "/ns/cluster/node0", data_ + "/ns/cluster/node1"), std::nullopt);
  std::vector<TreeEntry> entries;
  EXPECT_EQ(listDirectory(data_ + "/ns/cluster", entries), std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "node1");
  EXPECT_EQ(entries[0].type, EntryType::Directory);
  EntryType type{};
  EXPECT_EQ(entryType(data_ + "/ns/cluster/node0", type), std::nullopt);
  EXPECT_EQ(type, EntryType::Missing);
  EXPECT_EQ(entryType(data_ + "/nowhere/at/all", type), std::nullopt);
  EXPECT_EQ(type, EntryType::Missing);
  EXPECT_TRUE(isRegularFile(data_ + "/ns/cluster/node1/postgresql.conf"));
  EXPECT_EQ(removeFile(data_ + "/ns/cluster/node1/postgresql.conf"), std::nullopt);
  EXPECT_EQ(removeFile(data_ + "/ns/cluster/node1/postgresql.conf"), std::nullopt);
  EXPECT_TRUE(makePrivateDirectory(data_ + "/ns/../victim", std::nullopt));
}

// A file named by a request is opened with the servers' user's rights: a root-only file and a link to one
// fail alike, a readable file works, and a path in a directory the user cannot enter fails the same whether
// it exists or not.
TEST_F(TreeFilesTest, RequestFilesAreOpenedWithTheServersUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users takes root";
  std::string reason;
  const std::optional<RunAs> user = lookupUser("postgres", reason);
  if (!user) GTEST_SKIP() << reason;
  const std::string dumps = root_ + "/dumps";
  fs::create_directories(dumps);
  writeFile(dumps + "/root-only.dump", "PGDMP root's", 0600);
  writeFile(dumps + "/open.dump", "PGDMP anyone's", 0644);
  writeFile(dumps + "/notes.txt", "not a dump", 0644);
  link(dumps + "/root-only.dump", dumps + "/link.dump");
  link(dumps + "/open.dump", dumps + "/link-to-open.dump");
  ::chmod(victim_.c_str(), 0700);

  struct Case {
    std::string path;
    std::string failure;  // empty: readable
  };
  const std::vector<Case> cases = {
      {dumps + "/root-only.dump", "permission denied"},
      {dumps + "/link.dump", "too many levels of symbolic links"},
      {dumps + "/link-to-open.dump", "too many levels of symbolic links"},
      {victim_ + "/secret", "permission denied"},
      {victim_ + "/no-such-file", "permission denied"},
      {dumps + "/open.dump", ""},
      {dumps, "not a regular file"},
  };
  for (const Case& c : cases) {
    FileHandle file;
    const std::optional<std::string> failure = openRequestFile(user, c.path, file);
    if (c.failure.empty()) {
      ASSERT_EQ(failure, std::nullopt) << c.path;
      EXPECT_TRUE(startsWithDumpMagic(file.get()));
      continue;
    }
    ASSERT_TRUE(failure) << c.path;
    EXPECT_EQ(*failure, "cannot read " + c.path + " as user postgres: " + c.failure);
    EXPECT_FALSE(file);
  }
  // As root, without a user to switch to, the link is still not followed.
  int error = 0;
  EXPECT_FALSE(openAsUser(std::nullopt, dumps + "/link.dump", O_RDONLY, error));
  EXPECT_EQ(error, ELOOP);
  EXPECT_TRUE(openAsUser(std::nullopt, dumps + "/root-only.dump", O_RDONLY, error));

  // A directory of archives: only those the user can read, no links, no other files.
  std::vector<std::string> archives;
  EXPECT_EQ(requestArchives(user, "restoreDir", dumps, archives), std::nullopt);
  EXPECT_EQ(archives, std::vector<std::string>{dumps + "/open.dump"});
  archives.clear();
  EXPECT_EQ(requestArchives(user, "restoreDir", victim_, archives),
            "cannot read " + victim_ + " as user postgres: permission denied");
  EXPECT_EQ(requestArchives(user, "restoreDir", dumps + "/notes.txt", archives),
            "restoreDir " + dumps + "/notes.txt is not a pg_dump archive (custom format)");
  EXPECT_EQ(requestArchives(user, "restoreDir", dumps + "/link.dump", archives),
            "cannot read " + dumps + "/link.dump as user postgres: too many levels of symbolic links");
  EXPECT_TRUE(archives.empty());
}

}  // namespace
}  // namespace vexa::sandbox
