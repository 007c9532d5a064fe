/*
 * Exercises the data directory lock by real contention: between two objects of one process,
 * against a forked child, and through two engines. The lock tests share a scratch directory that
 * is made and removed around each of them, and they compare the refusal text exactly, process id
 * included, because that id is read back from the lock file. Another test puts links, a FIFO and a
 * directory where the lock file belongs and checks that their targets stay untouched. The engine
 * test repeats the refusal one level up and depends on the first engine's stop to free the
 * directory.
 */
#include "sandbox/pg/data_dir_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sandbox/engine/local/local_engine_fixture.h"
#include "sandbox/pg/cluster_layout.h"

namespace vexa::sandbox {
namespace {

class DataDirLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/vexa-lock-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    // take() creates the lock file but not its parent, so the socket directory has to be there
    // first.
    std::filesystem::create_directory(socketDirectory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string lockFile() const { return socketDirectory(dir_) + "/" + DataDirLock::kFileName; }
  std::string inUse(pid_t pid) const {
    return "data directory " + dir_ + " is in use by another vexa-sandbox (pid " + std::to_string(pid) + ")";
  }

  std::string dir_;
};

TEST_F(DataDirLockTest, OneHolderAtATimeInThisProcessOrAnother) {
  {
    DataDirLock first;
    ASSERT_FALSE(first.take(dir_));
    DataDirLock second;  // another engine of the same process
    // flock belongs to the open file description, and each take() opens the file anew, so two
    // objects conflict even within one process.
    EXPECT_EQ(second.take(dir_), inUse(::getpid()));
    EXPECT_FALSE(second.held());
    DataDirLock moved = std::move(first);  // still held, by the new owner
    EXPECT_EQ(second.take(dir_), inUse(::getpid()));
  }
  // Let go with its holder; the file stays, naming the last holder.
  DataDirLock again;
  ASSERT_FALSE(again.take(dir_));
  // The move assignment closes the descriptor. This has to come before the fork: a lock still held
  // here would make the child's take() fail and report 'n'.
  again = DataDirLock();

  // Another process holds it until it dies, even by SIGKILL.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    DataDirLock held;
    const char result = held.take(dir_) ? 'n' : 'y';
    [[maybe_unused]] const ssize_t n = ::write(ready[1], &result, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char result = 0;
  // Blocks until the child has tried the lock, so the refusal below cannot race with it. With the
  // parent's write end closed, a child that dies early gives end of file instead of a hang.
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(result, 'y');
  DataDirLock mine;
  EXPECT_EQ(mine.take(dir_), inUse(other));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_FALSE(mine.take(dir_));
  std::ifstream file(lockFile());
  std::stringstream text;
  text << file.rdbuf();
  // take() truncates before it writes: without that, "987\n" over "12345\n" would leave
  // "987\n5\n".
  EXPECT_EQ(text.str(), std::to_string(::getpid()) + "\n");
}

// Whoever can write the directory (the servers' user) may plant something in the lock file's place: it is
// refused at once, and nothing it leads to is written.
TEST_F(DataDirLockTest, RefusesWhatIsPlantedInItsPlace) {
  const std::string target = dir_ + "/target";
  { std::ofstream(target) << "precious\n"; }
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    const char* reason;
  };
  // The links fail in open with ELOOP, the directory fails there with another error, and the hard
  // link (link count 2) and the FIFO open but fail the fstat check.
  const Case cases[] = {
      {"symbolic link", [&](const std::string& path) { std::filesystem::create_symlink(target, path); },
       "is a symbolic link; remove it"},
      {"dangling symbolic link",
       [&](const std::string& path) { std::filesystem::create_symlink(dir_ + "/nowhere", path); },
       "is a symbolic link; remove it"},
      {"hard link", [&](const std::string& path) { std::filesystem::create_hard_link(target, path); },
       "is not a plain file of this user's"},
      {"FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); },
       "is not a plain file of this user's"},
      {"directory", [](const std::string& path) { std::filesystem::create_directory(path); }, "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a planted link itself, not what it points to, so the target survives for the check
    // after the loop.
    std::filesystem::remove_all(lockFile());
    c.plant(lockFile());
    DataDirLock lock;
    const auto refused = lock.take(dir_);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("data directory " + dir_ + ": ")) << *refused;
    EXPECT_NE(refused->find(c.reason), std::string::npos) << *refused;
    EXPECT_FALSE(lock.held());
  }
  std::ifstream file(target);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "precious\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
}

class LocalEngineLockTest : public LocalEngineFixture {};

// A second sandbox on the same data directory is refused before it touches a cluster; once the first has
// stopped, it may start.
TEST_F(LocalEngineLockTest, ASecondEngineOnTheDataDirectoryIsRefused) {
  LocalEngine& first = engine();
  LocalEngineSettings settings{
      .dataDir = root_ + "/data", .pgBindir = {}, .pgUser = "postgres", .ports = ports_};
  auto refused = LocalEngine::make(settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "data directory " + root_ +
                                                "/data is in use by another vexa-sandbox (pid " +
                                                std::to_string(::getpid()) + ")");
  first.stop();
  auto taken = LocalEngine::make(settings);
  // The message is evaluated only when the assertion fails, so std::get<std::string> does not
  // throw on success.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LocalEngine>>(taken)) << std::get<std::string>(taken);
  std::get<std::unique_ptr<LocalEngine>>(taken)->stop();
}

}  // namespace
}  // namespace vexa::sandbox
