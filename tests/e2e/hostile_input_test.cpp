// The built vexactl against what a careless script, a broken apiserver or a terminal can do to it: output
// that cannot be written, endless input files and answers, memory running out, control characters in
// answers, a URL with a password under --debug.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/http/server.h"
#include "sandbox/program/certs.h"
#include "tests/e2e/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_UNDER_ASAN 1
#endif
#endif

namespace vexa::e2e {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// An in-process sandbox (so that its answers can be chosen) and a working directory whose .vexaconfig and
// certificates point at it.
class HostileInput : public ::testing::Test {
 protected:
  HostileInput() : server_(serverOptions(scratch_.path())) {
    EXPECT_EQ(server_.start(), std::nullopt);
    url_ = server_.baseUrl();
  }

  // The program run by a shell, so that the test can redirect, pipe and limit it like a user would; "$V"
  // is the program.
  Outcome shell(const std::string& script, const char* shellProgram = "/bin/sh") {
    return runProgram(shellProgram, {"-c", script}, scratch_.path(),
                      {"PATH=/usr/bin:/bin", "V=" VEXACTL_BINARY, "APISERVER_URL=" + url_});
  }
  Outcome vexactl(const std::vector<std::string>& words) {
    return runProgram(VEXACTL_BINARY, words, scratch_.path(),
                      {"PATH=/usr/bin:/bin", "APISERVER_URL=" + url_});
  }

  static sandbox::ServerOptions serverOptions(const std::filesystem::path& dir) {
    EXPECT_EQ(
        sandbox::writeSandboxFiles(dir, {.apiServerUrl = "https://127.0.0.1:9", .credentialPassphrase = ""}),
        std::nullopt);
    return {.certPem = readFile(dir / "server.pem"),
            .keyPem = readFile(dir / "server-key.pem"),
            .clientCaPem = readFile(dir / "ca.pem"),
            .recordRequests = true};
  }

  ScratchDirectory scratch_;
  sandbox::Server server_;
  std::string url_;
};

TEST_F(HostileInput, LostOutputEndsWithStatusOne) {
  const Outcome full = shell("exec \"$V\" version > /dev/full");
  EXPECT_EQ(full.err, "vexactl: cannot write standard output: no space left on device\n");
  EXPECT_EQ(full.status, 1);

  const Outcome closed = shell("exec \"$V\" version >&-");
  EXPECT_EQ(closed.err, "vexactl: cannot write standard output: bad file descriptor\n");
  EXPECT_EQ(closed.status, 1);

  const Outcome written = shell("exec \"$V\" version > out.txt");
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(readFile(scratch_.path() / "out.txt"),
            "vexa-operator client version 1.0.2\nvexa-operator version 1.0.2\n");
}

TEST_F(HostileInput, PasswordOfTheUrlStaysOutOfTheDebugLog) {
  const std::string withUser = "https://admin:hunter2@" + url_.substr(std::string("https://").size());
  const Outcome outcome = vexactl({"--debug", "--apiserver-url", withUser, "version"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_NE(
      outcome.err.find("msg=\"https://admin:***@127.0.0.1:" + std::to_string(server_.port()) + "/version\""),
      std::string::npos)
      << outcome.err;
  EXPECT_EQ((outcome.out + outcome.err).find("hunter2"), std::string::npos);
}

// /dev/zero never ends: each file kind ends the run with its own read error, under a memory ceiling far
// below what reading it whole would take, and nothing is sent.
TEST_F(HostileInput, EndlessFilesEndWithTheirReadError) {
#ifdef VEXA_UNDER_ASAN
  const std::string ceiling;  // the sanitiser's shadow memory does not fit under a ceiling
#else
  const std::string ceiling = "ulimit -v 400000; ";  // KiB
#endif
  std::filesystem::create_directory(scratch_.path() / "zero");
  std::filesystem::create_symlink("/dev/zero", scratch_.path() / "zero" / ".vexaconfig");
  const Outcome settings = shell(ceiling + "cd zero && exec \"$V\" version");
  EXPECT_EQ(settings.status, 1);
  EXPECT_EQ(settings.out, "");
  EXPECT_TRUE(settings.err.ends_with(" error: read .vexaconfig: larger than 64 MiB\n")) << settings.err;
  EXPECT_EQ(std::count(settings.err.begin(), settings.err.end(), '\n'), 1);

  const Outcome manifest = shell(ceiling + "exec \"$V\" create cluster db1 -f /dev/zero");
  EXPECT_EQ(manifest.status, 1);
  EXPECT_EQ(manifest.out, "");
  EXPECT_TRUE(manifest.err.ends_with(" error: read /dev/zero: larger than 64 MiB\n")) << manifest.err;

  const Outcome ca = shell(ceiling + "exec \"$V\" --apiserver-ca-cert /dev/zero version");
  EXPECT_EQ(ca.status, 2);
  EXPECT_EQ(ca.out, "Error: read /dev/zero: larger than 64 MiB\ncould not read CA certificate\n");
  EXPECT_EQ(ca.err, "");
  EXPECT_TRUE(server_.received().empty());
}

#ifndef VEXA_UNDER_ASAN
TEST_F(HostileInput, RunningOutOfMemoryIsOneLineAndStatusOne) {
  // Too little to hold the 64 MiB that the read may take before it gives up.
  const Outcome outcome = shell("ulimit -v 60000; exec \"$V\" create cluster db1 -f /dev/zero");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "vexactl: out of memory\n");
  EXPECT_EQ(outcome.out, "");
}
#endif

TEST_F(HostileInput, ManifestFromAPipe) {
  std::ofstream(scratch_.path() / "m.yaml") << "database:\n  image: from-pipe\n  imageTag: t\n";
  const Outcome substituted = shell("exec \"$V\" create cluster db1 -f <(cat m.yaml)", "/bin/bash");
  EXPECT_EQ(substituted.status, 0) << substituted.out << substituted.err;
  const Outcome standardInput = shell("cat m.yaml | exec \"$V\" create cluster db2 -f /dev/stdin");
  EXPECT_EQ(standardInput.status, 0) << standardInput.out << standardInput.err;
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.target, "/clusters/create");
    EXPECT_NE(request.body.find("\"image\":\"from-pipe\""), std::string::npos) << request.body;
  }
}

// Standard output on a pseudo-terminal in raw mode (no line-ending translation), standard error on a pipe.
Outcome runOnTerminal(const std::vector<std::string>& words, const std::filesystem::path& directory,
                      const std::vector<std::string>& environment) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  termios mode{};
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  const pid_t child = fork();
  if (child == 0) {
    dup2(slave, STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(master), close(slave), close(null);
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(VEXACTL_BINARY)};
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    execve(VEXACTL_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  Outcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    outcome.out.append(buffer, static_cast<std::size_t>(got));
  }
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST_F(HostileInput, AnswersAreEscapedOnATerminalAndRawOnAPipe) {
  const std::string body = R"({"Results":["t\u001b]0;owned\u0007\rcover\u0000end"],"Code":"ok"})";
  server_.answerNextWithStatus(1, 200, body);
  const Outcome terminal = runOnTerminal({"show", "cluster", "db1"}, scratch_.path(),
                                         {"PATH=/usr/bin:/bin", "APISERVER_URL=" + url_});
  EXPECT_EQ(terminal.status, 0);
  EXPECT_EQ(terminal.out, "t\\x1b]0;owned\\x07\\x0dcover\\x00end\n");

  server_.answerNextWithStatus(1, 200, body);
  const Outcome piped = vexactl({"show", "cluster", "db1"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, std::string("t\x1b]0;owned\x07\rcover") + '\0' + "end\n");
}

// A plain HTTP peer on 127.0.0.1 that answers every request with a head and then a body made of one piece
// sent again and again: a number of times, or until the client goes away. Each connection sends at most
// 256 MiB, so it stops by itself.
class EndlessPeer {
 public:
  EndlessPeer(std::string head, std::string piece, std::size_t times, std::chrono::milliseconds pause = {})
      : head_(std::move(head)), piece_(std::move(piece)), times_(times), pause_(pause) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessPeer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  EndlessPeer(const EndlessPeer&) = delete;
  EndlessPeer& operator=(const EndlessPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (!sendAll(fd, head_)) return;
    const std::size_t cap = (std::size_t{256} << 20) / std::max<std::size_t>(piece_.size(), 1);
    for (std::size_t sent = 0; sent < std::min(times_, cap) && !stop_; ++sent) {
      if (!sendAll(fd, piece_)) return;
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
  }

  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::string head_;
  std::string piece_;
  std::size_t times_;
  std::chrono::milliseconds pause_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct Measured {
  Outcome outcome;
  long peakKib = 0;  // the child's peak resident set
};

// vexactl as a child of its own, so that its peak resident set can be read when it is reaped. A child that
// is still running after a minute dies of its alarm (status -1).
Measured measuredVexactl(const std::vector<std::string>& words, const std::filesystem::path& directory,
                         const std::vector<std::string>& environment) {
  const std::filesystem::path out = directory / "measured.out";
  const std::filesystem::path err = directory / "measured.err";
  const pid_t child = fork();
  if (child == 0) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd < 0 || errFd < 0 || dup2(outFd, STDOUT_FILENO) < 0 || dup2(errFd, STDERR_FILENO) < 0)
      _exit(126);
    if (chdir(directory.c_str()) != 0) _exit(126);
    alarm(60);
    std::vector<char*> argv{const_cast<char*>(VEXACTL_BINARY)};
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    execve(VEXACTL_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  Measured measured;
  int status = 0;
  rusage usage{};
  if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
    measured.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    measured.peakKib = usage.ru_maxrss;
  }
  measured.outcome.out = readFile(out);
  measured.outcome.err = readFile(err);
  return measured;
}

// Every framing of an answer body, too large or without end, with and without a time limit: the call ends
// with status 2 and the limit's message as soon as the limit is passed, holding no more than the limit.
TEST_F(HostileInput, AnswersLargerThanTheLimitEndTheCall) {
  constexpr std::size_t kLimit = 64 << 20;
  const std::string kib(1024, ' ');
  std::ostringstream overInHex;
  overInHex << std::hex << kLimit + 1;
  const std::size_t endless = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string label;
    std::string head;
    std::string piece;
    std::size_t times;
  };
  const Case cases[] = {
      {"declared length one past the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n", kib,
       kLimit / 1024 + 1},
      {"declared length of 1 GiB, endless", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", kib,
       endless},
      {"one chunk past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + overInHex.str() + "\r\n", kib,
       kLimit / 1024 + 1},
      {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "400\r\n" + kib + "\r\n",
       endless},
      {"until the end of the connection, one byte past the limit",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(1, ' '), kib, kLimit / 1024},
      {"until the end of the connection, endless", "HTTP/1.1 200 OK\r\n\r\n", kib, endless},
  };
  for (const Case& c : cases) {
    for (const std::string timeLimit : {"", "30s"}) {
      SCOPED_TRACE(c.label + (timeLimit.empty() ? "" : ", time limit " + timeLimit));
      EndlessPeer peer(c.head, c.piece, c.times);
      const Measured run = measuredVexactl(
          {"version"}, scratch_.path(),
          {"PATH=/usr/bin:/bin", "APISERVER_URL=" + peer.url(), "VEXACTL_REQUEST_TIMEOUT=" + timeLimit});
      EXPECT_EQ(run.outcome.status, 2);
      EXPECT_EQ(run.outcome.out, "Error: Get " + peer.url() + "/version: answer body larger than 64 MiB\n");
      EXPECT_EQ(run.outcome.err, "");
#ifndef VEXA_UNDER_ASAN
      EXPECT_LT(run.peakKib, 80 * 1024);
#endif
    }
  }
}

// The limit's error is no lost answer: show does not call the cluster missing, delete does not retry.
TEST_F(HostileInput, AnAnswerOverTheLimitIsAFailureOfTheCommand) {
  EndlessPeer peer("HTTP/1.1 200 OK\r\n\r\n", std::string(4096, ' '),
                   std::numeric_limits<std::size_t>::max());
  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "APISERVER_URL=" + peer.url()};
  const Measured show = measuredVexactl({"show", "cluster", "db1"}, scratch_.path(), environment);
  EXPECT_EQ(show.outcome.status, 2);
  EXPECT_EQ(show.outcome.out,
            "Error:  Post " + peer.url() + "/clusters/show: answer body larger than 64 MiB\n");
  const Measured remove = measuredVexactl({"delete", "cluster", "db1"}, scratch_.path(), environment);
  EXPECT_EQ(remove.outcome.status, 2);
  EXPECT_EQ(remove.outcome.out, "Deleting cluster [db1] in namespace [vexa] ...\nError:  Post " + peer.url() +
                                    "/clusters/delete: answer body larger than 64 MiB\n");
}

// A body that keeps coming, slower than the limit fills: the time limit ends the call, with the time spent
// on what already arrived counted.
TEST_F(HostileInput, TimeLimitEndsABodyThatKeepsComing) {
  for (const std::string& head : {std::string("HTTP/1.1 200 OK\r\n\r\n"),
                                  std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")}) {
    SCOPED_TRACE(head);
    const std::string piece = head.find("chunked") != std::string::npos
                                  ? "400\r\n" + std::string(1024, ' ') + "\r\n"
                                  : std::string(1024, ' ');
    EndlessPeer peer(head, piece, std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(2));
    const Measured run =
        measuredVexactl({"version"}, scratch_.path(),
                        {"PATH=/usr/bin:/bin", "APISERVER_URL=" + peer.url(), "VEXACTL_REQUEST_TIMEOUT=1s"});
    EXPECT_EQ(run.outcome.status, 2);
    EXPECT_EQ(run.outcome.out, "Error: Get " + peer.url() + "/version: no answer within 1s\n");
  }
}

}  // namespace
}  // namespace vexa::e2e
