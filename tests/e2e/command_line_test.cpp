// The built vexactl as users meet it: exact help texts, error texts on the right streams, exit statuses.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/process.h"

namespace vexa::e2e {
namespace {

std::string golden(const std::string& name) {
  std::ifstream file(std::string(VEXA_SOURCE_DIR) + "/tests/e2e/golden/" + name + ".txt", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class CommandLine : public ::testing::Test {
 protected:
  // Runs in an empty directory: none of these runs may need a settings file.
  Outcome vexactl(const std::vector<std::string>& words) {
    return runProgram(VEXACTL_BINARY, words, scratch_.path(), {"PATH=/usr/bin:/bin"});
  }
  ScratchDirectory scratch_;
};

TEST_F(CommandLine, HelpOfEveryCommand) {
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{}, "root"},
      {{"backup"}, "backup"},
      {{"backup", "cluster"}, "backup_cluster"},
      {{"create"}, "create"},
      {{"create", "cluster"}, "create_cluster"},
      {{"delete"}, "delete"},
      {{"delete", "cluster"}, "delete_cluster"},
      {{"df"}, "df"},
      {{"ls"}, "ls"},
      {{"restore"}, "restore"},
      {{"restore", "cluster"}, "restore_cluster"},
      {{"scale"}, "scale"},
      {{"scale", "cluster"}, "scale_cluster"},
      {{"show"}, "show"},
      {{"show", "cluster"}, "show_cluster"},
      {{"show", "backups"}, "show_backups"},
      {{"version"}, "version"},
      {{"help"}, "help"},
  };
  for (const auto& [path, name] : commands) {
    for (const std::string helpFlag : {"--help", "-h"}) {
      std::vector<std::string> words = path;
      words.push_back(helpFlag);
      SCOPED_TRACE(::testing::PrintToString(words));
      const Outcome outcome = vexactl(words);
      EXPECT_EQ(outcome.out, golden(name));
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.status, 0);
    }
  }
  EXPECT_FALSE(golden("root").empty());
}

TEST_F(CommandLine, RootHelpWithoutACommand) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"-n", "prod"}, {"--debug"}, {"--help", "create"}, {"-h", "create"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Outcome outcome = vexactl(words);
    EXPECT_EQ(outcome.out, golden("root"));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST_F(CommandLine, UnknownCommands) {
  const std::pair<std::string, std::string> cases[] = {
      {"shwo", "\n\nDid you mean this?\n\tshow\n"},
      {"cr", "\n\nDid you mean this?\n\tcreate\n\tdf\n\tls\n"},  // short names lie within distance 2
      {"s", "\n\nDid you mean this?\n\tdf\n\tls\n\tscale\n\tshow\n"},
      {"delet", "\n\nDid you mean this?\n\tdelete\n"},
      {"xyz", ""},
  };
  for (const auto& [word, suggestions] : cases) {
    SCOPED_TRACE(word);
    const std::string text = "unknown command \"" + word + "\" for \"vexactl\"" + suggestions;
    const Outcome outcome = vexactl({word});
    EXPECT_EQ(outcome.err, "Error: " + text + "\nRun 'vexactl --help' for usage.\n");
    EXPECT_EQ(outcome.out, text + "\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

TEST_F(CommandLine, FlagErrorsShowTheCommandsUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
    std::string usageOf;
  };
  const Case cases[] = {
      {{"create", "cluster", "db1", "--bogus"}, "unknown flag: --bogus", "create_cluster"},
      {{"scale", "cluster", "db1", "-c", "x"},
       "invalid argument \"x\" for \"-c, --standby-count\" flag: parsing \"x\": invalid syntax",
       "scale_cluster"},
      {{"create", "-r", "cluster", "db1", "-f", "m.yaml"}, "unknown shorthand flag: 'r' in -r", "create"},
      {{"show", "cluster", "db1", "-o"}, "flag needs an argument: 'o' in -o", "show_cluster"},
      {{"backup", "cluster", "db1", "--method"}, "flag needs an argument: --method", "backup_cluster"},
      {{"delete", "cluster", "db1", "---d"}, "bad flag syntax: ---d", "delete_cluster"},
      {{"delete", "cluster", "db1", "--delete-data=maybe"},
       "invalid argument \"maybe\" for \"-d, --delete-data\" flag: parsing \"maybe\": invalid syntax",
       "delete_cluster"},
      {{"--debug=yes"},
       "invalid argument \"yes\" for \"--debug\" flag: parsing \"yes\": invalid syntax",
       "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Outcome outcome = vexactl(c.words);
    const std::string help = golden(c.usageOf);
    const std::string usage = help.substr(help.find("Usage:"));
    EXPECT_EQ(outcome.err, "Error: " + c.error + "\n" + usage + "\n");
    EXPECT_EQ(outcome.out, c.error + "\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

TEST_F(CommandLine, RunHandlersRejectTheirArguments) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"backup"}, "Error: Missing resource type.\n"},
      {{"backup", "db1"}, "Error: Missing resource type.\n"},
      {{"show"}, "Error: Missing component type.\n"},
      {{"create", "foo"}, "Error: Missing resource type.\n"},
      {{"scale", "cluster", "db1", "-c", "-1"}, "Error: Standby count not provided.\n"},
      {{"ls"}, "Error: Missing cluster name\n"},
      {{"df"}, "Error: Missing cluster name.\n"},
  };
  for (const auto& [words, line] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Outcome outcome = vexactl(words);
    EXPECT_EQ(outcome.out, line);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 1);
  }
  const Outcome placeholder = vexactl({"df", "db1"});
  EXPECT_EQ(placeholder.out, "TO BE IMPLEMENTED\n");
  EXPECT_EQ(placeholder.status, 0);
}

TEST_F(CommandLine, DebugLinesGoToStandardErrorInTextForm) {
  const Outcome outcome = vexactl({"--debug", "create"});
  EXPECT_EQ(outcome.out, "Error: Missing resource type.\n");
  std::istringstream lines(outcome.err);
  std::vector<std::string> logged;
  for (std::string line; std::getline(lines, line);) logged.push_back(line);
  ASSERT_EQ(logged.size(), 2u) << outcome.err;
  EXPECT_TRUE(logged[0].starts_with("time=\"")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with("\" level=debug msg=\"debug flag is set to true\"")) << logged[0];
  EXPECT_TRUE(logged[1].ends_with("\" level=debug msg=\"create called\"")) << logged[1];
  EXPECT_EQ(outcome.status, 1);

  const Outcome quiet = vexactl({"create"});
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace vexa::e2e
