// The engine's side of archiving that needs no server: the commands, the program's installed copy, old
// settings taken over, the archiver's health and the earliest recoverable moment.

#include "sandbox/engine/local/wal_archiving.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sandbox/pg/child_process.h"
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {
namespace {

// Gives each test an empty directory of its own and removes it with all its contents afterwards,
// so tests that write the same file names do not meet.
class WalArchivingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a modifiable string.
    std::string pattern = "/tmp/vexa-walcfg-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // A missing file reads as an empty string, so the comparison in the test fails rather than the
  // reading.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string root_;
};

// Through sh and the server's %-substitution, a path with a quote, a space or a '%' stays one word.
TEST_F(WalArchivingTest, TheCommandsKeepOurPathsWhole) {
  // The two commands take their arguments in different orders, so both are spelled out whole.
  EXPECT_EQ(archiveCommand("/d/bin/vexa-wal", "/d/ns/c/archive"),
            "'/d/bin/vexa-wal' archive %p '/d/ns/c/archive' %f");
  EXPECT_EQ(restoreCommand("/d/bin/vexa-wal", "/d/ns/c/archive"),
            "'/d/bin/vexa-wal' restore '/d/ns/c/archive' %f %p");
  // One name with a quote, a space and a '%' puts both of commandWord's replacements to work.
  const std::string odd = root_ + "/it's 100%";
  std::filesystem::create_directory(odd);
  // What the server runs: %p and %f replaced, "%%" made "%".
  std::string command = archiveCommand("/bin/echo", odd);
  std::string run;
  // Plays the server's part: takes the character after each '%' and puts in the path, the name or,
  // for "%%", a single '%'.
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '%' && i + 1 < command.size()) {
      const char next = command[++i];
      run += next == 'p' ? "pg_wal/X" : next == 'f' ? "X" : std::string(1, next);
    } else {
      run += command[i];
    }
  }
  // With echo in the program's place, the output shows the arguments as sh passed them on: the
  // quote and the single '%' must have come through unchanged.
  const ChildResult echoed =
      runChild({.argv = {"/bin/sh", "-c", run}, .env = {}, .runAs = {}, .workingDirectory = {}});
  EXPECT_EQ(echoed.output, "archive pg_wal/X " + odd + " X\n");
}

TEST_F(WalArchivingTest, TheInstalledCopyIsTheSandboxsOwn) {
  // The source lies outside the data directory, so the entry count further down sees only what the
  // install left there.
  const std::string source = root_ + "/vexa-wal-built";
  std::ofstream(source) << "#!/bin/sh\nexit 0\n";
  const std::string data = root_ + "/data";
  std::filesystem::create_directory(data);
  // Left by someone else: a writable bin directory holding a program of theirs.
  std::filesystem::create_directory(data + "/bin");
  ::chmod((data + "/bin").c_str(), 0777);
  std::ofstream(data + "/bin/vexa-wal") << "#!/bin/sh\necho replaced\n";
  ::chmod((data + "/bin/vexa-wal").c_str(), 0777);
  ASSERT_EQ(installWalProgram(data, source), std::nullopt);
  EXPECT_EQ(read(walProgramPath(data)), "#!/bin/sh\nexit 0\n");
  for (const std::string& path : {data + "/bin", walProgramPath(data)}) {
    struct stat info {};
    // lstat looks at the entry itself, so a link in its place would not pass for the file. The
    // mask 07777 also catches stray setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
    EXPECT_EQ(info.st_uid, ::geteuid()) << path;
  }
  // A single entry means that the temporary file was renamed, not left beside the program.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data + "/bin"), {}), 1);
  // A link in place of the directory is refused, not followed.
  std::filesystem::remove_all(data + "/bin");
  std::filesystem::create_directory(root_ + "/elsewhere");
  std::filesystem::create_directory_symlink(root_ + "/elsewhere", data + "/bin");
  // A returned value is the reason for a failure. The empty directory checked next shows that
  // nothing was written through the link.
  EXPECT_TRUE(installWalProgram(data, source));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/elsewhere"));
  // Neither the source nor data2 exists; the source is opened first, so this fails before any
  // directory is made.
  EXPECT_TRUE(installWalProgram(root_ + "/data2", root_ + "/no-such-program"));
}

TEST_F(WalArchivingTest, AnOldCommandIsFollowedByOursOnce) {
  const std::string wanted = archiveCommand("/d/bin/vexa-wal", "/d/a");
  // Built with configValue as in refreshArchiveCommand, because the two lines are compared
  // character by character.
  const std::string setting = "archive_command = " + configValue(wanted);
  struct Case {
    std::string conf;
    bool changes;
  } cases[] = {
      {"#archive_command = ''\nport = 5\n", false},  // archives nothing: left alone
      {"archive_mode = on\narchive_command = 'test ! -f /d/a/%f && cp %p /d/a/%f'\n", true},
      {"archive_command = 'old'\n" + setting + "\n", false},
      {setting + "\narchive_command = 'old'", true},  // no newline at the end
  };
  for (const Case& c : cases) {
    const std::string conf = root_ + "/postgresql.conf";
    std::ofstream(conf, std::ios::trunc) << c.conf;
    bool changed = false;
    ASSERT_EQ(refreshArchiveCommand(conf, wanted, changed), std::nullopt);
    EXPECT_EQ(changed, c.changes) << c.conf;
    const std::string after = read(conf);
    if (c.changes) {
      // The leading quote and newline belong to the old last line, which proves that the missing
      // newline was added before the comment.
      EXPECT_TRUE(
          after.ends_with("'\n# Set by vexa-sandbox: WAL is archived by its own program.\n" + setting + "\n"))
          << after;
      // The second call finds the line the first one added as the last setting, so repeated starts
      // do not make the file grow.
      ASSERT_EQ(refreshArchiveCommand(conf, wanted, changed), std::nullopt);
      EXPECT_FALSE(changed) << "appended twice: " << read(conf);
    } else {
      EXPECT_EQ(after, c.conf);
    }
  }
  bool changed = false;
  // A file that cannot be read gives a reason instead of counting as one without the setting.
  EXPECT_TRUE(refreshArchiveCommand(root_ + "/missing.conf", wanted, changed));
}

TEST(ArchiverHealthTest, ALastFailureNewerThanTheLastSuccessIsFailing) {
  // The row has the columns of kArchiverQuery in order: count, name and time of the successes, the
  // same for the failures, then the flag.
  const auto failing = archiverHealth({"12", "00000002000000000000000C", "2026-12-17T10:00:00Z", "3",
                                       "00000002000000000000000D", "2026-12-17T10:05:00Z", "t"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(
      describeArchiver(*failing),
      "WAL archive: last archived 00000002000000000000000C at 2026-12-17T10:00:00Z, 3 failures (last "
      "00000002000000000000000D at 2026-12-17T10:05:00Z); archiving is failing (see the primary's log)");
  // What a server that has archived nothing yet returns: zero counts, and empty strings where the
  // query replaced NULL.
  const auto fresh = archiverHealth({"0", "", "", "0", "", "", "f"});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->failing);
  EXPECT_EQ(describeArchiver(*fresh), "WAL archive: nothing archived yet, no failures");
  // A count that is no number and a row of three columns are both refused, not read as zeros.
  EXPECT_FALSE(archiverHealth({"x", "", "", "0", "", "", "f"}));
  EXPECT_FALSE(archiverHealth({"1", "", ""}));
}

TEST(RecoverableWindow, BeginsAtTheOldestCompletedBaseBackupsEnd) {
  auto backup = [](std::string method, std::string state, std::int64_t consistentAt) {
    BackupRecord record;
    record.Method = std::move(method);
    record.State = std::move(state);
    record.ConsistentAt = consistentAt;
    return record;
  };
  EXPECT_EQ(earliestRecoverable({}), std::nullopt);
  // A completed pgdump does not open the window, since WAL is replayed onto a base backup, and
  // neither does a krel backup that failed.
  EXPECT_EQ(earliestRecoverable({backup("pgdump", "completed", 0), backup("krel", "failed", 0)}),
            std::nullopt);
  // The older backup comes second in the list, so 1000 shows that the minimum is taken and not the
  // first match. The running one, still at 0, must not pull the result down.
  EXPECT_EQ(earliestRecoverable({backup("pgdump", "completed", 0), backup("krel", "completed", 2000),
                                 backup("krel", "completed", 1000), backup("krel", "running", 0)}),
            1000);
}

}  // namespace
}  // namespace vexa::sandbox
