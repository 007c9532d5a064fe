/*
 * Runs the version command through SandboxRun and expects status 0 and exactly two output lines,
 * the client's version first.
 */
#include "cli/pkg/cmdline/sandbox_run.h"

namespace vexa::cmdline {
namespace {

TEST(SandboxRun, VersionEndToEnd) {
  SandboxRun sandbox;
  const SandboxRun::Outcome outcome = sandbox.vexactl({"version"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "vexa-operator client version 1.0.2\nvexa-operator version 1.0.2\n");
}

}  // namespace
}  // namespace vexa::cmdline
