// The built vexactl against the built vexa-sandbox over real mutual TLS: the whole life of a cluster.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/process.h"

namespace vexa::e2e {
namespace {

// The steps share one sandbox and one scratch directory, so their order matters: each command
// works on the state the earlier ones left, and the final lookup fails only because the delete
// came first. ASSERT ends the test where later steps would have nothing to work with, while EXPECT
// records a mismatch and carries on.
TEST(Tour, ClusterLifeAgainstTheSandboxProgram) {
  ScratchDirectory scratch;
  const std::filesystem::path dir = scratch.path();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before init reads it.
  std::ofstream(dir / "passphrase") << "tour passphrase\n";
  const Outcome init = runProgram(
      VEXA_SANDBOX_BINARY, {"init", dir.string(), "--passphrase-file", (dir / "passphrase").string()}, dir);
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  // Port 0 lets the system pick a free port, so the real address is known only from the line the
  // sandbox prints.
  BackgroundProgram sandbox(VEXA_SANDBOX_BINARY,
                            {"--listen", "127.0.0.1:0", "--cert", (dir / "server.pem").string(), "--key",
                             (dir / "server-key.pem").string(), "--client-ca", (dir / "ca.pem").string(),
                             "--passphrase-file", (dir / "passphrase").string(), "--settle", "0"});
  const std::string listening = sandbox.waitForLine("listening on");
  const std::size_t at = listening.find("https://");
  ASSERT_NE(at, std::string::npos) << listening;
  const std::string url = listening.substr(at);
  std::filesystem::copy_file(std::string(VEXA_SOURCE_DIR) + "/examples/db1.yaml", dir / "db1.yaml");

  const auto vexactl = [&](const std::vector<std::string>& words) {
    return runProgram(VEXACTL_BINARY, words, dir, {"PATH=/usr/bin:/bin", "APISERVER_URL=" + url});
  };
  const Outcome created = vexactl({"create", "cluster", "db1", "-f", "db1.yaml"});
  EXPECT_EQ(created.status, 0) << created.out << created.err;
  EXPECT_TRUE(created.out.starts_with(
      "Creating cluster [db1] in namespace [vexa] with master and [2] standbys ...\nCreating cluster db1"))
      << created.out;
  // If the file is missing, getline leaves the line empty and the prefix check fails. Whatever
  // follows the prefix is left unchecked.
  std::ifstream passwords(dir / ".zelmoserverpass");
  std::string line;
  std::getline(passwords, line);
  EXPECT_TRUE(line.starts_with("vexa:zelmo:")) << line;

  const Outcome shown = vexactl({"show", "cluster", "db1", "-o", "json"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("\"db1\""), std::string::npos) << shown.out;

  EXPECT_EQ(vexactl({"scale", "cluster", "db1", "-c", "3"}).out, "Cluster db1 scaled to 3 standbys\n");
  const Outcome backup = vexactl({"backup", "cluster", "db1"});
  ASSERT_EQ(backup.status, 0) << backup.out;
  // The id is the second whitespace-separated word of the output, and the listing and the restore
  // below both depend on it.
  std::istringstream words(backup.out);
  std::string first, id;
  words >> first >> id;
  EXPECT_EQ(first, "Backup");
  EXPECT_EQ(vexactl({"show", "backups", "db1"}).out, id + "  krel  now  completed\n");
  EXPECT_EQ(vexactl({"restore", "cluster", "db1", "-i", id}).out,
            "Cluster db1 restored from backup " + id + "\n");
  EXPECT_EQ(vexactl({"delete", "cluster", "db1"}).out,
            "Deleting cluster [db1] in namespace [vexa] ...\nCluster db1 deleted\n");
  const Outcome gone = vexactl({"show", "cluster", "db1"});
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.out, "Error: cluster db1 not found in namespace vexa\n");
  const Outcome version = vexactl({"version"});
  EXPECT_EQ(version.out, "vexa-operator client version 1.0.2\nvexa-operator version 1.0.2\n");
  EXPECT_EQ(version.status, 0);
}

}  // namespace
}  // namespace vexa::e2e
