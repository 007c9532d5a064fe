// The opt-in time limit of each call: against a peer that accepts connections and never answers, every kind
// of call ends after the limit as a call without an answer; without the limit nothing changes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/cli/pkg/cmdline/sandbox_run.h"

namespace vexa::cmdline {
namespace {

using std::chrono::seconds;

// A listening socket on the loopback that never accepts or reads: connections complete, and then nothing.
class SilentPeer {
 public:
  SilentPeer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(socket_, 64), 0);
    EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(socket_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int socket_ = -1;
  int port_ = 0;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

TEST(RequestTimeLimit, VersionFailsAfterAboutTheLimit) {
  SandboxRun sandbox;
  SilentPeer peer;
  const auto started = std::chrono::steady_clock::now();
  const SandboxRun::Outcome outcome =
      sandbox.vexactl({"version"}, {{"APISERVER_URL", peer.url()}, {"VEXACTL_REQUEST_TIMEOUT", "1s"}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.status, 2);
  // The transport's error with one space, and no client version line.
  EXPECT_TRUE(outcome.out.starts_with("Error: Get " + peer.url() + "/version: ")) << outcome.out;
  EXPECT_EQ(occurrences(outcome.out, "\n"), 1u) << outcome.out;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, seconds(30));  // only shows that it did not wait forever
}

TEST(RequestTimeLimit, ShowClusterReportsTheCallWithoutAnswerAsAFailure) {
  SandboxRun sandbox;
  SilentPeer peer;
  const SandboxRun::Outcome outcome = sandbox.vexactl(
      {"show", "cluster", "db1"}, {{"APISERVER_URL", peer.url()}, {"VEXACTL_REQUEST_TIMEOUT", "1s"}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.out.starts_with("Error:  Post " + peer.url() + "/clusters/show: ")) << outcome.out;
  EXPECT_EQ(occurrences(outcome.out, "\n"), 1u) << outcome.out;
  EXPECT_EQ(outcome.out.find("not found"), std::string::npos) << outcome.out;
}

// A call cut off by the limit is a lost answer: delete goes into its retries, each on a fresh client that is
// bounded too.
TEST(RequestTimeLimit, DeleteRetriesCallsThatRanOutOfTime) {
  SandboxRun sandbox;
  SilentPeer peer;
  const SandboxRun::Outcome outcome = sandbox.vexactl(
      {"delete", "cluster", "db1"}, {{"APISERVER_URL", peer.url()}, {"VEXACTL_REQUEST_TIMEOUT", "200ms"}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(occurrences(outcome.out, "Deleting cluster [db1] in namespace [vexa] ...\n"), 11u) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("\nError:  Timed out waiting for cluster delete\n")) << outcome.out;
  EXPECT_EQ(outcome.pauses, std::vector<seconds>(10, seconds(60)));
}

TEST(RequestTimeLimit, AGenerousLimitOrZeroChangesNothing) {
  SandboxRun sandbox;
  for (const std::string limit : {"30s", "1m30s", "0"}) {
    SCOPED_TRACE(limit);
    const SandboxRun::Outcome outcome = sandbox.vexactl({"version"}, {{"VEXACTL_REQUEST_TIMEOUT", limit}});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.out, "vexa-operator client version 1.0.2\nvexa-operator version 1.0.2\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(RequestTimeLimit, AnInvalidValueEndsTheRunBeforeAnythingIsSent) {
  SandboxRun sandbox;
  for (const std::string value : {"30", "1500", "-1s", "1.5s", "soon", "30 s", "1d"}) {
    SCOPED_TRACE(value);
    const SandboxRun::Outcome outcome =
        sandbox.vexactl({"delete", "cluster", "db1"}, {{"VEXACTL_REQUEST_TIMEOUT", value}});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Error: VEXACTL_REQUEST_TIMEOUT \"" + value +
                               "\" is not a duration with a unit such as 30s, 2m, 1m30s or 1500ms (0 for "
                               "no limit)\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.pauses.empty());
    EXPECT_TRUE(sandbox.server().received().empty());
  }
}

}  // namespace
}  // namespace vexa::cmdline
