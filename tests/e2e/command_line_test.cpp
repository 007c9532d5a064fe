// The built vexactl as users meet it: exact help texts, error texts on the right streams, exit statuses.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sandbox/program/certs.h"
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
  // Runs in an empty directory unless settings() put a .vexaconfig and certificates there.
  Outcome vexactl(const std::vector<std::string>& words, std::vector<std::string> environment = {}) {
    environment.push_back("PATH=/usr/bin:/bin");
    return runProgram(VEXACTL_BINARY, words, scratch_.path(), environment);
  }
  // A complete settings file with certificates; nothing listens at its URL.
  void settings(const std::string& passphrase = "") {
    ASSERT_EQ(sandbox::writeSandboxFiles(scratch_.path(), {.apiServerUrl = "https://127.0.0.1:9",
                                                           .credentialPassphrase = passphrase}),
              std::nullopt);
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
  settings();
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
  settings();
  const Outcome outcome = vexactl({"--debug", "create"}, {"OPERATOR_NAMESPACE=operators"});
  EXPECT_EQ(outcome.out, "Error: Missing resource type.\n");
  std::istringstream lines(outcome.err);
  std::vector<std::string> logged;
  for (std::string line; std::getline(lines, line);) logged.push_back(line);
  const std::vector<std::string> messages = {
      "debug flag is set to true", "using OPERATOR_NAMESPACE env var operators", "GetCertificate called",
      "setting up httpclient with TLS", "create called"};
  ASSERT_EQ(logged.size(), messages.size()) << outcome.err;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(logged[i].starts_with("time=\"")) << logged[i];
    EXPECT_TRUE(logged[i].ends_with("\" level=debug msg=\"" + messages[i] + "\"")) << logged[i];
  }
  EXPECT_EQ(outcome.status, 1);

  const Outcome quiet = vexactl({"create"});
  EXPECT_EQ(quiet.err, "");
}

TEST_F(CommandLine, HelpCommandNeedsTheSettingsFile) {
  const Outcome unreadable = vexactl({"help", "create"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  // "YYYY/MM/DD HH:MM:SS error: ..." in local time.
  ASSERT_EQ(unreadable.err.size(),
            20 + std::string("error: open .vexaconfig: no such file or directory\n").size())
      << unreadable.err;
  EXPECT_EQ(unreadable.err.substr(4, 1) + unreadable.err.substr(7, 1) + unreadable.err.substr(13, 1), "//:");
  EXPECT_TRUE(unreadable.err.ends_with(" error: open .vexaconfig: no such file or directory\n"));

  settings();
  const Outcome help = vexactl({"help", "create"});
  EXPECT_EQ(help.out, golden("create"));
  EXPECT_EQ(help.status, 0);

  const Outcome unknown = vexactl({"help", "nosuch"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("Unknown help topic [`nosuch`]\nUsage:\n  vexactl [command]\n"))
      << unknown.err;
  EXPECT_TRUE(
      unknown.err.ends_with("Use \"vexactl [command] --help\" for more information about a command.\n"));
}

// The settings file and the certificate files it names, all relative to the working directory: each is read
// from there, the later ones too (the run gets as far as connecting, where nothing listens).
TEST_F(CommandLine, RelativePathsAreTakenFromTheWorkingDirectory) {
  ASSERT_EQ(sandbox::writeSandboxFiles(scratch_.path() / "certs", {}), std::nullopt);
  std::ofstream(scratch_.path() / "conf.yaml")
      << "apiserverurl: \"https://127.0.0.1:9\"\nnamespace: vexa\ncacert: certs/ca.pem\n"
         "clientcert: certs/client.pem\nclientkey: certs/client-key.pem\n";
  const Outcome run = vexactl({"version"}, {"VEXACONFIG=conf.yaml"});
  EXPECT_EQ(run.out, "Error: Get https://127.0.0.1:9/version: connect: Connection refused\n");
  EXPECT_EQ(run.status, 2);
}

TEST_F(CommandLine, HookFailuresComeBeforeArgumentChecks) {
  // No settings at all: the settings file error wins over the missing resource type.
  EXPECT_EQ(vexactl({"backup"}).status, 1);

  settings();
  std::filesystem::remove(scratch_.path() / "client.pem");
  const Outcome silent = vexactl({"backup"});
  EXPECT_EQ(silent.status, 2);
  EXPECT_EQ(silent.out + silent.err, "");

  const Outcome debug = vexactl({"--debug", "backup"});
  EXPECT_EQ(debug.status, 2);
  EXPECT_NE(debug.err.find("client.pem not found\"\n"), std::string::npos) << debug.err;

  std::ofstream(scratch_.path() / ".vexaconfig") << "namespace: vexa\n";
  const Outcome missingUrl = vexactl({"backup"}, {"APISERVER_URL="});
  EXPECT_EQ(missingUrl.status, 255);
  EXPECT_EQ(missingUrl.out, "Error: API Server URL not supplied.\n");
}

TEST_F(CommandLine, ThePassphraseIsNeverShown) {
  settings("file passphrase");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--debug", "backup"}, {"backup"}, {"--debug", "version"}}) {
    const Outcome outcome = vexactl(words, {"CREDENTIAL_PASSPHRASE=env passphrase"});
    EXPECT_EQ(outcome.out.find("passphrase"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.find("passphrase"), std::string::npos) << outcome.err;
  }
}

}  // namespace
}  // namespace vexa::e2e
