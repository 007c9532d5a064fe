#include "testing/cli/pkg/cmdline/sandbox_run.h"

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

namespace vexa::cmdline {
namespace {

// NO_COLOR (any value) and a dumb terminal keep the terminal form of the log lines, without colours.
TEST(SandboxRun, LogColoursOnATerminalUnlessTurnedOff) {
  SandboxRun sandbox;
  sandbox.onTerminal = true;
  struct Case {
    std::map<std::string, std::string, std::less<>> variables;
    std::string firstLine;
  };
  const std::string message = "debug flag is set to true";
  const std::string rest = message + std::string(44 - message.size(), ' ') + " \n";
  const Case cases[] = {
      {{}, "\x1b[37mDEBU\x1b[0m[0000] " + rest},
      {{{"NO_COLOR", "1"}}, "DEBU[0000] " + rest},
      {{{"TERM", "dumb"}}, "DEBU[0000] " + rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.variables));
    const SandboxRun::Outcome outcome = sandbox.vexactl({"version", "--debug"}, c.variables);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_TRUE(outcome.out.starts_with(c.firstLine)) << outcome.out;
    EXPECT_EQ(outcome.out.find('\x1b') == std::string::npos, !c.variables.empty()) << outcome.out;
  }
}

}  // namespace
}  // namespace vexa::cmdline
