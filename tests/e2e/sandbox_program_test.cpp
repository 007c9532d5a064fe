// The built vexa-sandbox as a process: its state file across restarts, kills and bad files, its access log,
// its shutdown on SIGTERM, and its accept loop when descriptors run out.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "apiserver/pkg/msgs/msgs.h"
#include "platform/codec/base64.h"
#include "platform/codec/json.h"
#include "sandbox/engine/memory_engine.h"
#include "tests/e2e/process.h"

namespace vexa::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened gives an empty string, not an error, so the start-up loop can poll
// a log that the child has not created yet.
std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// vexa-sandbox over plain HTTP in the background, its standard output and error going to a file.
class Sandbox {
 public:
  // Forks the program, then polls its log until the port appears. A failed start is not reported
  // here: port() stays 0, which tests check first, with log() as the explanation. A descriptors
  // value of 0 leaves the inherited limit alone.
  Sandbox(const std::filesystem::path& directory, std::vector<std::string> words, rlim_t descriptors = 0)
      : log_(directory / ("sandbox-" + std::to_string(++started_) + ".log")) {
    // Port 0 lets the kernel pick a free port, so sandboxes do not collide with each other or with
    // other servers; the real number has to be read back from the log.
    words.insert(words.begin(), {"--plain", "--listen", "127.0.0.1:0"});
    pid_ = fork();
    if (pid_ == 0) {
      // The flag closes this descriptor at exec, while the two copies made by dup2 do not inherit
      // it and stay open as the program's output.
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      // Set between fork and exec, the limit binds the sandbox and not the test process. Soft and
      // hard limits are both lowered, so an unprivileged program cannot raise it again.
      if (descriptors != 0) {
        const rlimit limit{descriptors, descriptors};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      // The pointers refer to strings in words, which must stay unchanged until execv; the null
      // pointer ends the list.
      std::vector<char*> argv{const_cast<char*>(VEXA_SANDBOX_BINARY)};
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(VEXA_SANDBOX_BINARY, argv.data());
      // Reached when execv fails. _exit skips the exit handlers and the flushing of buffers copied
      // from the test process, which would otherwise run or print twice.
      _exit(127);
    }
    // It names its port in its first line, or exits; a busy machine may take a while to start it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // running() also reaps the child, so a program that exits early ends the wait at once with its
    // status already recorded and port_ still 0.
    while (port_ == 0 && running() && std::chrono::steady_clock::now() < end) {
      const std::string text = readText(log_);
      const std::size_t at = text.find("http://127.0.0.1:");
      // The log may be read in the middle of a write, so the line must be complete: without the
      // newline check, port 41873 could be taken as 41.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 17)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Gives the program no chance to tidy up, and does nothing if the child was already reaped by
  // stop() or running().
  ~Sandbox() { stop(SIGKILL); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const { return readText(log_); }
  pid_t pid() const { return pid_; }

  // Polls without blocking: waitpid gives 0 while the child lives. Once it has ended, this call
  // reaps it, keeps its status and clears pid_, so it changes state even though it reads like a
  // query.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  // Sends the signal and waits; the exit status, or -1 after a signal.
  int stop(int signal = SIGTERM) {
    // A child that was reaped earlier is not signalled again, since its pid may by then belong to
    // another process; the recorded status is returned instead.
    if (pid_ > 0) {
      kill(pid_, signal);
      int status = 0;
      waitpid(pid_, &status, 0);
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return exitStatus_;
  }
  // Polls for about 5 seconds (500 times 10 ms). A program still running after that gives -1,
  // which cannot be mistaken for a normal exit status, and is left running for the destructor to
  // kill.
  int waitForExit() {
    for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exitStatus_;
  }

 private:
  // Numbers the logs across the whole test process, so a restart in the same directory gets a new
  // file and cannot read its predecessor's port from the old one.
  static inline int started_ = 0;
  std::filesystem::path log_;
  // Positive only while there is a child that has not been reaped; every place that reaps it sets
  // this back to -1.
  pid_t pid_ = -1;
  // Stays -1 until the child is reaped, and is also -1 when a signal ended it.
  int exitStatus_ = -1;
  std::uint16_t port_ = 0;
};

// The caller owns the returned descriptor and must close it; -1 means no connection. The
// close-on-exec flag keeps the socket out of sandboxes started later.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a connection of its own; the answer's body, or "" when none came.
std::string call(std::uint16_t port, std::string_view target, const std::string& body) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  // "Connection: close" is what lets the reading below end: the end of the stream marks the end of
  // the answer, so its length need not be parsed.
  const std::string request =
      "POST " + std::string(target) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string answer;
  // The crash test kills the server while requests are under way; without MSG_NOSIGNAL, writing to
  // the dead connection could raise SIGPIPE and end the test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      answer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  // The body starts after the blank line, 4 characters past the match. An answer cut off inside
  // its headers counts as no answer.
  const std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

// For calls that must be answered: an empty or unparsable body records a failure but does not stop
// the test. Where a missing answer is expected, use call() directly.
template <class Request>
msgs::ClusterResponse post(std::uint16_t port, std::string_view target, const Request& request) {
  msgs::ClusterResponse response;
  const std::string body = call(port, target, codec::writeJson(request));
  EXPECT_EQ(codec::readJson(body, response), std::nullopt) << body;
  return response;
}

// clustersIn() checks the image name set here in each stored cluster, so the two must change
// together.
msgs::CreateClusterRequest createRequest(const std::string& name) {
  msgs::CreateClusterRequest request{.Name = name, .Namespace = "vexa"};
  request.Spec.Database.Image = "vexa/server";
  request.Spec.Database.ImageTag = "10.10";
  return request;
}

// Help goes to standard output with status 0; a wrong command line names what is wrong and points at the help,
// with status 2, and starts nothing.
TEST(SandboxProgram, HelpAndWrongCommandLines) {
  // The directory serves as working directory for each run, and the check at the end relies on it
  // still being empty: no refused command line, init included, may leave a file behind.
  ScratchDirectory scratch;
  for (const auto& words : {std::vector<std::string>{"--help"}, {"-h"}, {"init", "--help"}}) {
    const Outcome help = runProgram(VEXA_SANDBOX_BINARY, words, scratch.path());
    EXPECT_EQ(help.status, 0) << words.front();
    EXPECT_THAT(help.out, ::testing::StartsWith("Usage:\n  vexa-sandbox [--listen HOST:PORT]"));
    EXPECT_THAT(help.out, HasSubstr("  --pg-user USER          the servers' user when the sandbox runs as root"));
    EXPECT_EQ(help.err, "");
  }
  const struct {
    std::vector<std::string> words;
    std::string reason;
  } wrong[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--plain", "extra"}, "unexpected argument extra"},
      {{"--listen", "nowhere"}, "--listen wants HOST:PORT, not nowhere"},
      {{"--passphrase=secret"}, "the passphrase is not taken on the command line"},
      {{"--plain", "--engine", "disk"}, "--engine wants memory or local, not disk"},
      {{"init"}, "init needs exactly one directory"},
      {{"init", scratch.path().string(), "--plain"}, "init takes no --plain"},
  };
  for (const auto& [words, reason] : wrong) {
    const Outcome outcome = runProgram(VEXA_SANDBOX_BINARY, words, scratch.path());
    EXPECT_EQ(outcome.status, 2) << words.front();
    EXPECT_THAT(outcome.err, HasSubstr("vexa-sandbox: " + reason)) << words.front();
    EXPECT_THAT(outcome.err, ::testing::EndsWith("\nRun 'vexa-sandbox --help' for usage.\n"));
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// Compares answers from before and after a clean stop: db1 and its backup must return, and the
// deleted db2 must not, so deletions are stored as well as creations.
TEST(SandboxProgram, ARestartWithTheStateFileKeepsClustersAndBackups) {
  ScratchDirectory scratch;
  const std::string state = (scratch.path() / "state.json").string();
  std::string backupLine;
  {
    Sandbox sandbox(scratch.path(), {"--state", state, "--settle", "0"});
    ASSERT_NE(sandbox.port(), 0) << sandbox.log();
    EXPECT_EQ(post(sandbox.port(), "/clusters/create", createRequest("db1")).Status.Code, "ok");
    EXPECT_EQ(post(sandbox.port(), "/clusters/create", createRequest("db2")).Status.Code, "ok");
    const msgs::RequestHeader db1{.Name = "db1", .Namespace = "vexa"};
    EXPECT_EQ(post(sandbox.port(), "/clusters/backup", msgs::BackupClusterRequest{.RequestHeader = db1})
                  .Status.Code,
              "ok");
    // When the answer has no results the default supplies one empty string, so index 0 exists; the
    // check on the line's ending further down then fails on that empty string.
    backupLine = post(sandbox.port(), "/backups/show", db1).Results.value_or(std::vector<std::string>{""})[0];
    EXPECT_EQ(post(sandbox.port(), "/clusters/delete",
                   msgs::DeleteClusterRequest{.Name = "db2", .Namespace = "vexa"})
                  .Status.Code,
              "ok");
    // Status 0 shows that the program handled SIGTERM and exited by itself; death by the signal
    // would give -1.
    EXPECT_EQ(sandbox.stop(SIGTERM), 0) << sandbox.log();
  }
  struct stat status {};
  ASSERT_EQ(::stat(state.c_str(), &status), 0);
  // The mask keeps the permission bits and drops the file type: only the owner may read or write
  // the state.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  Sandbox restarted(scratch.path(), {"--state", state, "--settle", "0"});
  ASSERT_NE(restarted.port(), 0) << restarted.log();
  const msgs::RequestHeader db1{.Name = "db1", .Namespace = "vexa"};
  const msgs::ClusterResponse shown =
      post(restarted.port(), "/clusters/show",
           msgs::ShowClusterRequest{.RequestHeader = db1, .OutputFormat = "yaml"});
  EXPECT_EQ(shown.Status.Code, "ok") << shown.Status.Msg;
  EXPECT_THAT(post(restarted.port(), "/backups/show", db1).Results,
              ::testing::Optional(::testing::ElementsAre(backupLine)));
  EXPECT_THAT(backupLine, ::testing::EndsWith("  krel  now  completed"));
  EXPECT_EQ(post(restarted.port(), "/clusters/show",
                 msgs::ShowClusterRequest{.RequestHeader = {.Name = "db2", .Namespace = "vexa"},
                                          .OutputFormat = "yaml"})
                .Status.Msg,
            "cluster db2 not found in namespace vexa");
}

TEST(SandboxProgram, RefusesAStateFileItCannotReadOrParseAndLeavesItAlone) {
  ScratchDirectory scratch;
  struct Case {
    // Also names the state file, so each case has a path of its own in the shared directory.
    const char* label;
    std::string contents;  // empty: the path is a directory, which cannot be read as a file
    const char* reason;
  };
  const Case cases[] = {
      {"not JSON", "{\"Clusters\": [", "cannot be parsed"},
      {"the wrong shape", "[1, 2]", "cannot be parsed"},
      {"a directory", "", "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path state = scratch.path() / (std::string(c.label) + ".state");
    if (c.contents.empty()) {
      std::filesystem::create_directory(state);
    } else {
      std::ofstream(state) << c.contents;
    }
    // The time catches what comparing contents would miss: a rewrite with the same bytes, or a
    // file created inside the directory case.
    const auto before = std::filesystem::last_write_time(state);
    Sandbox sandbox(scratch.path(), {"--state", state.string()});
    // The constructor has usually reaped the program already while waiting for a port, and then
    // this returns the recorded status without waiting.
    EXPECT_EQ(sandbox.waitForExit(), 1);
    EXPECT_EQ(sandbox.port(), 0);
    EXPECT_THAT(sandbox.log(), HasSubstr("vexa-sandbox: state file " + state.string() + ": "));
    EXPECT_THAT(sandbox.log(), HasSubstr(c.reason));
    if (!c.contents.empty()) {
      EXPECT_EQ(readText(state), c.contents);
    }
    EXPECT_EQ(std::filesystem::last_write_time(state), before);
  }
  // A first start writes the empty state at once, so a file that cannot be written is found before serving.
  const std::string nowhere = (scratch.path() / "missing" / "state.json").string();
  Sandbox sandbox(scratch.path(), {"--state", nowhere});
  EXPECT_EQ(sandbox.waitForExit(), 1);
  EXPECT_THAT(sandbox.log(),
              HasSubstr("vexa-sandbox: state file " + nowhere + ": create a temporary file in "));
  EXPECT_THAT(sandbox.log(), HasSubstr("no such file or directory"));
}

// The names of the clusters in a state file, which must load whole.
std::optional<std::set<std::string>> clustersIn(const std::string& path) {
  // Checks the text in two ways: the engine must accept it as a state to load, then it is parsed
  // again into the plain stored form, from which the names can be read. Having no clusters is
  // valid and gives an empty set; nullopt means that loading failed.
  const std::string text = readText(path);
  sandbox::MemoryEngine loaded;
  if (auto error = loaded.loadState(text)) {
    ADD_FAILURE() << *error << ": " << text.substr(0, 200);
    return std::nullopt;
  }
  sandbox::StoredState stored;
  EXPECT_EQ(codec::readJson(text, stored), std::nullopt);
  std::set<std::string> names;
  for (const sandbox::StoredCluster& cluster :
       stored.Clusters.value_or(std::vector<sandbox::StoredCluster>{})) {
    EXPECT_EQ(cluster.Resource.Spec.Database.Spec.Image, "vexa/server");  // nothing half-written
    names.insert(cluster.Resource.ObjectMeta.Name);
  }
  return names;
}

// Several writers send changes while the main thread kills the sandbox at a random moment; the
// state file is then compared with what was acknowledged. The same file carries over to the next
// round, so damage or loss from earlier rounds also shows.
TEST(SandboxProgram, EveryAcknowledgedChangeSurvivesAKillAtAnyMoment) {
  // VEXA_CRASH_ROUNDS runs it longer by hand; the checks keep it to a few seconds.
  const char* asked = std::getenv("VEXA_CRASH_ROUNDS");
  const int rounds = asked ? std::atoi(asked) : 6;
  constexpr int kWriters = 4;
  ScratchDirectory scratch;
  const std::string state = (scratch.path() / "state.json").string();
  // Either covers a change that was sent but not acknowledged: the kill may have come before or
  // after it was stored, so both outcomes are right.
  enum class Known { Present, Absent, Either };
  std::map<std::string, Known> known;  // every name ever sent, and what its acknowledgements promise
  std::mt19937 random(std::random_device{}());
  int acknowledged = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Sandbox sandbox(scratch.path(), {"--state", state, "--settle", "0"});
    ASSERT_NE(sandbox.port(), 0) << sandbox.log();
    // Guards known and acknowledged while the writers run; after the joins the main thread uses
    // them without it.
    std::mutex mutex;
    std::vector<std::thread> writers;
    std::atomic<bool> go = true;
    for (int writer = 0; writer < kWriters; ++writer) {
      // The writer's number is captured by value because the loop variable changes; everything
      // else is by reference, which holds because the threads are joined within the round.
      writers.emplace_back([&, writer] {
        // Creates, and now and then deletes what this writer created two steps before.
        for (int i = 0; go; ++i) {
          // With i from 0 to 5 a writer creates c0 and c1, deletes c0, creates c3 and c4, then
          // deletes c3. Round and writer numbers in the name keep writers from touching each
          // other's clusters.
          const bool removing = i % 3 == 2;
          const std::string name = "r" + std::to_string(round) + "w" + std::to_string(writer) + "c" +
                                   std::to_string(removing ? i - 2 : i);
          {
            // Must come before the request is sent: the sandbox can store the change and die
            // before answering, and an older promise would then be checked wrongly.
            std::lock_guard lock(mutex);
            known[name] = Known::Either;
          }
          const std::string answer =
              removing ? call(sandbox.port(), "/clusters/delete",
                              codec::writeJson(msgs::DeleteClusterRequest{.Name = name, .Namespace = "vexa"}))
                       : call(sandbox.port(), "/clusters/create", codec::writeJson(createRequest(name)));
          // Searches the raw text rather than using post(), which would report the expected
          // missing answer as a test failure.
          if (answer.find(R"("Code":"ok")") == std::string::npos) break;  // killed: the fate is open
          std::lock_guard lock(mutex);
          known[name] = removing ? Known::Absent : Known::Present;
          ++acknowledged;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(20, 300)(random)));
    // The kill comes before the flag is cleared so that it hits requests in flight; stopping the
    // writers first would let them finish. Their calls then fail, which ends their loops.
    sandbox.stop(SIGKILL);
    go = false;
    for (std::thread& writer : writers) writer.join();

    const std::optional<std::set<std::string>> held = clustersIn(state);
    ASSERT_TRUE(held);
    for (auto& [name, promise] : known) {
      const bool present = held->contains(name);
      if (promise != Known::Either) {
        EXPECT_EQ(present, promise == Known::Present) << name << (present ? " came back" : " is lost");
      }
      // An open fate is decided once. If r0w1c3 was unacknowledged but is in the file, it becomes
      // Present, and the next round must still find it.
      promise = present ? Known::Present : Known::Absent;  // settled by the file from now on
    }
    // The opposite check: a name nobody sent would mean that the file was damaged yet still
    // parsed.
    for (const std::string& name : *held) {
      EXPECT_TRUE(known.contains(name)) << name << " was never sent";
    }
  }
  std::cout << "crash rounds: " << rounds << ", acknowledged changes: " << acknowledged << "\n";
}

// A mount for the span of a test; unmounted (lazily) when it goes.
class Mount {
 public:
  Mount(const std::filesystem::path& target, const char* source, const char* type, unsigned long flags,
        const char* data)
      : target_(target) {
    // Mounting needs privileges the test may not have, so failure is kept as a result for the
    // caller, who can read errno right afterwards.
    mounted_ = ::mount(source, target.c_str(), type, flags, data) == 0;
  }
  ~Mount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
};

// Fills the file system that holds the directory, up to the last byte.
void fill(const std::filesystem::path& directory) {
  const int fd = ::open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'x');
  // A short write still counts as progress; the loop ends when not one more byte of a block is
  // taken. The single-byte loop after it uses up any remainder smaller than a block.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// Makes the state file's directory unwritable under a running sandbox, and expects each change to
// be refused in the answer, in memory and in the log, then accepted again later.
TEST(SandboxProgram, AChangeThatCannotBeStoredIsRefusedAndStaysOut) {
  struct Case {
    const char* label;
    const char* reason;
  };
  for (const Case& c :
       {Case{"full disk", "no space left on device"}, Case{"read-only directory", "read-only file system"}}) {
    SCOPED_TRACE(c.label);
    ScratchDirectory scratch;
    const std::filesystem::path directory = scratch.path() / "state";
    std::filesystem::create_directory(directory);
    // A small file system of its own, so that filling it touches nothing else.
    Mount small(directory, "tmpfs", "tmpfs", 0, "size=256k,mode=0700");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string state = (directory / "state.json").string();
    // The log goes to the scratch directory outside the small file system, so the sandbox can
    // still report the failure when its state directory takes no more writes.
    Sandbox sandbox(scratch.path(), {"--state", state, "--settle", "0"});
    ASSERT_NE(sandbox.port(), 0) << sandbox.log();
    ASSERT_EQ(post(sandbox.port(), "/clusters/create", createRequest("db1")).Status.Code, "ok");

    std::optional<Mount> readOnly;
    // The string_view makes this compare the text; comparing the two const char pointers would
    // compare addresses.
    if (std::string_view(c.label) == "full disk") {
      fill(directory);
    } else {
      // A remount changes the mounted file system in place, so the state file holding db1 is still
      // there but can no longer be replaced.
      readOnly.emplace(directory, "none", nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
      ASSERT_TRUE(readOnly->mounted()) << std::strerror(errno);
    }
    const msgs::ClusterResponse refused = post(sandbox.port(), "/clusters/create", createRequest("db2"));
    EXPECT_EQ(refused.Status.Code, "error");
    EXPECT_THAT(refused.Status.Msg, ::testing::StartsWith("the change was not stored: state file " + state));
    EXPECT_THAT(refused.Status.Msg, HasSubstr(c.reason));
    // A deletion has to be stored too, so it must be refused as well; db1 in the last check of the
    // loop shows that it stayed.
    EXPECT_EQ(post(sandbox.port(), "/clusters/delete",
                   msgs::DeleteClusterRequest{.Name = "db1", .Namespace = "vexa"})
                  .Status.Code,
              "error");
    // In memory too, the refused changes did not happen.
    const msgs::ClusterResponse shown =
        post(sandbox.port(), "/clusters/show",
             msgs::ShowClusterRequest{.RequestHeader = {.Name = "db2", .Namespace = "vexa"},
                                      .OutputFormat = "json"});
    EXPECT_EQ(shown.Status.Msg, "cluster db2 not found in namespace vexa");
    // MatchesRegex must match the whole log, so the outer groups take in the lines around this
    // one. The HTTP status is 200 even for a refused change: the error is in the body, and the log
    // adds the reason.
    EXPECT_THAT(sandbox.log(), ::testing::MatchesRegex(
                                   "(.|\n)*POST \"/clusters/create\" 200 \\(not stored: state file [^\n]*" +
                                   std::string(c.reason) + "\\) [^\n]* cluster=\"db2 in vexa\"\n(.|\n)*"));

    // Once the disk takes writes again, so does the sandbox; a restart finds what was acknowledged.
    if (readOnly) {
      readOnly.emplace(directory, "none", nullptr, MS_REMOUNT, nullptr);
    } else {
      std::filesystem::remove(directory / "filler");
    }
    EXPECT_EQ(post(sandbox.port(), "/clusters/create", createRequest("db3")).Status.Code, "ok");
    // SIGKILL leaves no chance to save on the way out, so the file has to hold db3 from the moment
    // it was acknowledged.
    sandbox.stop(SIGKILL);
    EXPECT_EQ(clustersIn(state), (std::set<std::string>{"db1", "db3"}));
  }
}

TEST(SandboxProgram, TheAccessLogHasALinePerRequestAndNoSecret) {
  ScratchDirectory scratch;
  std::ofstream(scratch.path() / "passphrase") << "log test passphrase\n";
  Sandbox sandbox(scratch.path(),
                  {"--passphrase-file", (scratch.path() / "passphrase").string(), "--settle", "0"});
  ASSERT_NE(sandbox.port(), 0) << sandbox.log();
  msgs::CreateClusterRequest request = createRequest("db1");
  request.Spec.Database.Password = "Sup3rSecretPass";
  request.Spec.Database.CorvanPassword = "C0rvanSecret";
  request.Spec.Database.ReplPassword = "R3plSecret";
  request.Spec.Database.EnableMonitorMode = "Yes";
  const msgs::ClusterResponse created = post(sandbox.port(), "/clusters/create", request);
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  // Asks for the credentials, so that this answer also carries sealed values that must stay out of
  // the log.
  const msgs::ClusterResponse shown =
      post(sandbox.port(), "/clusters/show",
           msgs::ShowClusterRequest{.RequestHeader = {.Name = "db1", .Namespace = "vexa"},
                                    .OutputFormat = "json",
                                    .GetCredentials = true});
  call(sandbox.port(), "/nowhere", "{}");
  // Stopping first means the log is complete before it is read.
  EXPECT_EQ(sandbox.stop(SIGTERM), 0);

  // Grows to 12 entries: these four plain texts, then the user name and password from two answers,
  // each as base64 and as raw bytes.
  std::vector<std::string> secrets{"Sup3rSecretPass", "C0rvanSecret", "R3plSecret", "log test passphrase"};
  for (const msgs::ClusterResponse* response : {&created, &shown}) {
    ASSERT_TRUE(response->Credentials.Username && response->Credentials.Password);
    for (const codec::Bytes* sealed : {&response->Credentials.Username, &response->Credentials.Password}) {
      secrets.push_back(codec::encodeBase64(**sealed));
      secrets.push_back(std::string((*sealed)->begin(), (*sealed)->end()));
    }
  }
  const std::string log = sandbox.log();
  for (const std::string& secret : secrets) EXPECT_THAT(log, Not(HasSubstr(secret)));

  std::vector<std::string> lines;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("vexa-sandbox listening")) lines.push_back(line);
  }
  // Exactly the create, the show and the unknown path; the start-up line was left out above. Extra
  // output of any kind fails here.
  ASSERT_EQ(lines.size(), 3u) << log;
  const std::string timestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(timestamp + " client=\"-\" POST \"/clusters/create\" 200 [0-9.]+ms "
                                                  "cluster=\"db1 in vexa\""));
  EXPECT_THAT(lines[1], HasSubstr(" POST \"/clusters/show\" 200 "));
  // Since the whole line must match, this also shows that a request for an unknown path gets no
  // cluster field.
  EXPECT_THAT(lines[2], ::testing::MatchesRegex(timestamp + " client=\"-\" POST \"/nowhere\" 404 [0-9.]+ms"));
}

// Pulls the process's user and system CPU time, in clock ticks, from /proc.
long cpuTicks(pid_t pid) {
  // If the process is gone the text is empty, the loop ends at once and the result is 0.
  std::istringstream fields(readText("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  long ticks = 0;
  // After "pid (comm)": fields 14 and 15 are utime and stime; comm holds no space here.
  for (int i = 1; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

TEST(SandboxProgram, OutOfDescriptorsTheAcceptLoopWaitsAndServesOnceSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens pipes of its own to check memory, and fails without descriptors.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  ScratchDirectory scratch;
  Sandbox sandbox(scratch.path(), {"--idle-timeout", "60"}, /*descriptors=*/32);
  ASSERT_NE(sandbox.port(), 0) << sandbox.log();
  std::vector<int> idle;
  // 40 connections against a limit of 32 descriptors exhaust the sandbox however few it needs for
  // itself.
  for (int i = 0; i < 40; ++i) {
    const int fd = connectTo(sandbox.port());  // the listen queue takes them all; accept cannot
    if (fd >= 0) idle.push_back(fd);
  }
  // Gives the accept loop time to reach its limit, so that the work of accepting the first
  // connections is not counted in the measured second.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = cpuTicks(sandbox.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A spinning loop would burn the whole second (about 100 ticks).
  EXPECT_LT(cpuTicks(sandbox.pid()) - before, 20);
  EXPECT_THAT(sandbox.log(), HasSubstr("cannot accept connections: Too many open files"));
  for (int fd : idle) ::close(fd);
  // A refusal is enough here: any answer from the server itself shows that it accepts again once
  // the idle connections are closed.
  const std::string answer = call(sandbox.port(), "/version", "");
  EXPECT_THAT(answer, HasSubstr("method POST is not allowed")) << sandbox.log();
}

}  // namespace
}  // namespace vexa::e2e
