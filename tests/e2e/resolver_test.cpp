// VEXACTL_REQUEST_TIMEOUT bounds the name lookup too: against a resolver that never answers, the call ends at
// the limit, not after the resolver's own time-outs. The resolver is a UDP socket on 127.0.0.1 that receives
// and stays silent, named in a private resolv.conf that only vexactl's mount namespace sees.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/e2e/process.h"

namespace vexa::e2e {
namespace {

using namespace std::chrono_literals;

TEST(NameLookup, TimeLimitHoldsAgainstASilentResolver) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare"))
    GTEST_SKIP() << "needs root and unshare for a private resolv.conf";
  // Where mount namespaces cannot be made (a chroot, a container without the right), the stage cannot be
  // built and nothing is learnt about vexactl: say why and skip.
  const Outcome stage = runProgram("/usr/bin/unshare", {"-m", "/bin/true"}, std::filesystem::current_path(),
                                   {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  if (stage.status != 0)
    GTEST_SKIP() << "no private mount namespace here (unshare -m, status " << stage.status
                 << "): " << stage.err;
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(silent);
    GTEST_SKIP() << "127.0.0.1:53 is taken here";
  }

  ScratchDirectory scratch;
  const std::filesystem::path dir = scratch.path();
  const Outcome init = runProgram(VEXA_SANDBOX_BINARY, {"init", dir.string()}, dir);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  // The resolver's own patience: 30 seconds a try, three tries.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n";

  const auto start = std::chrono::steady_clock::now();
  const Outcome version = runProgram(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c", "mount --bind resolv.conf /etc/resolv.conf || exit 90; exec \"$0\" version",
       VEXACTL_BINARY},
      dir,
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "APISERVER_URL=https://apiserver.vexactl-test.invalid:8443",
       "VEXACTL_REQUEST_TIMEOUT=1s"});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  if (version.status == 90) GTEST_SKIP() << "no mount namespace here: " << version.err;
  EXPECT_EQ(version.out,
            "Error: Get https://apiserver.vexactl-test.invalid:8443/version: no answer within 1s\n")
      << version.err;
  EXPECT_NE(version.status, 0);
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace vexa::e2e
