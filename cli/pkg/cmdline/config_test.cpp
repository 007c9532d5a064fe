// The configuration hook: where each setting comes from, the order of its steps, and every way it can end a
// run.

#include "cli/pkg/cmdline/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/platform/system/fake_environment.h"
#include "sandbox/program/certs.h"

namespace vexa::cmdline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A working directory with a CA, a client certificate and key, a certificate of another client, and whatever
// .vexaconfig a test writes.
class Workspace {
 public:
  // The test CA issues both client certificates, so the other key is well formed and fits a
  // certificate of the same CA. It can fail only when it is paired with client.pem. The names
  // written here are the ones the settings texts below refer to.
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexactl-config-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to be a
    // writable string and not a literal.
    directory_ = mkdtemp(pattern.data());
    const sandbox::Issued ca = sandbox::makeCa("test CA");
    const sandbox::Issued client = sandbox::issueClient(ca, "vexactl");
    const sandbox::Issued other = sandbox::issueClient(ca, "someone else");
    write("ca.pem", ca.certPem);
    write("client.pem", client.certPem);
    write("client-key.pem", client.keyPem);
    write("other-key.pem", other.keyPem);
    // A readable file without a PEM block, which the hook has to tell apart from a file it cannot
    // open.
    write("no-cert.pem", "just some text\n");
  }
  // Removes the whole tree, including directories a test adds, such as conf. Runs that read from
  // the directory must therefore end before the Workspace does.
  ~Workspace() { std::filesystem::remove_all(directory_); }

  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next hook run reads them. An existing file is replaced, which lets the loops below rewrite
  // .vexaconfig for each case. A name may contain a directory, as conf/prod.yaml does, but that
  // directory must already exist.
  void write(const std::string& name, const std::string& contents) const {
    std::ofstream(directory_ / name, std::ios::binary) << contents;
  }
  const std::filesystem::path& directory() const { return directory_; }
  // Gives the full path of a file, for the tests that set an absolute path against the relative
  // ones taken from the working directory.
  std::string path(const std::string& name) const { return (directory_ / name).string(); }

 private:
  std::filesystem::path directory_;
};

// Holds what one call of the hook leaves behind. The settings own the client through a unique_ptr,
// so a HookRun can be moved but not copied.
struct HookRun {
  std::optional<int> status;
  std::string out;
  std::string err;
  GlobalOptions options;
  ResolvedSettings settings;
};

// The options come by value: initConfig writes effective values back into them, and a caller's
// case table must not change between runs. The changed copy is handed back in the result, and both
// output streams are copied out as text before the fake environment goes away.
HookRun runHook(const Workspace& workspace, GlobalOptions options,
                std::map<std::string, std::string, std::less<>> variables = {}) {
  system::FakeEnvironment fake;
  fake.workingDirectory = workspace.directory();
  fake.variables = std::move(variables);
  system::Environment environment = fake.environment();
  log::Logger logger(environment.err, environment.clock, environment.errIsTerminal);
  HookRun run;
  // The hook fills the settings of the result directly, so values resolved before a failing step
  // stay visible next to the status.
  run.status = initConfig(options, logger, environment, run.settings);
  run.out = fake.out.str();
  run.err = fake.err.str();
  run.options = options;
  return run;
}

// Settings that get through every step: relative paths, taken from the working directory.
constexpr const char* kComplete =
    "apiserverurl: https://127.0.0.1:8443\n"
    "namespace: vexa\n"
    "cacert: ca.pem\n"
    "clientcert: client.pem\n"
    "clientkey: client-key.pem\n"
    "credentialpassphrase: file-secret\n";

// With no flags and no variables, every value travels from the record to the options and from
// there to the settings. Both streams must stay empty, since a successful hook prints nothing
// below debug level.
TEST(ConfigHook, CompleteSettingsFileGivesEverything) {
  Workspace workspace;
  workspace.write(".vexaconfig", kComplete);
  const HookRun run = runHook(workspace, {});
  ASSERT_EQ(run.status, std::nullopt) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.settings.APIServerURL, "https://127.0.0.1:8443");
  EXPECT_EQ(run.settings.Namespace, "vexa");
  EXPECT_EQ(run.settings.CredentialPassphrase, "file-secret");
  EXPECT_EQ(run.options.APIServerURL, "https://127.0.0.1:8443");
  // Certificate paths are written back as the file spells them. They are not turned into absolute
  // paths, although they are opened relative to the working directory.
  EXPECT_EQ(run.options.APIServerCaCert, "ca.pem");
  EXPECT_EQ(run.options.APIServerClientCert, "client.pem");
  EXPECT_EQ(run.options.APIServerClientKey, "client-key.pem");
  EXPECT_EQ(run.settings.certPool.certificates.size(), 1u);
  EXPECT_THAT(run.settings.cert.chainPem, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_NE(run.settings.httpclient, nullptr);
}

TEST(ConfigHook, FlagThenVariableThenFile) {
  Workspace workspace;
  workspace.write(".vexaconfig", kComplete);
  struct Case {
    std::string label;
    GlobalOptions options;
    std::map<std::string, std::string, std::less<>> variables;
    std::string url;
    // Kept apart from the URL in the options because resolve sets the two in separate statements:
    // a winning flag or variable has to replace the file's value in the record too.
    std::string recordUrl;
    std::string ns;
  };
  const Case cases[] = {
      {"file only", {}, {}, "https://127.0.0.1:8443", "https://127.0.0.1:8443", "vexa"},
      {"variable over file",
       {},
       {{"APISERVER_URL", "https://env:1"}, {"NAMESPACE", "envns"}},
       "https://env:1",
       "https://env:1",
       "envns"},
      {"flag over variable",
       {.Namespace = "flagns", .APIServerURL = "https://flag:1"},
       {{"APISERVER_URL", "https://env:1"}, {"NAMESPACE", "envns"}},
       "https://flag:1",
       "https://flag:1",
       "flagns"},
      {"empty flag counts as absent",
       {.Namespace = "", .APIServerURL = ""},
       {{"APISERVER_URL", "https://env:1"}},
       "https://env:1",
       "https://env:1",
       "vexa"},
      {"empty variable counts as absent",
       {},
       {{"APISERVER_URL", ""}},
       "https://127.0.0.1:8443",
       "https://127.0.0.1:8443",
       "vexa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HookRun run = runHook(workspace, c.options, c.variables);
    ASSERT_EQ(run.status, std::nullopt) << run.out;
    EXPECT_EQ(run.settings.APIServerURL, c.url);
    EXPECT_EQ(run.options.APIServerURL, c.url);
    EXPECT_EQ(run.settings.vexaConfig.APIServerURL, c.recordUrl);
    EXPECT_EQ(run.settings.Namespace, c.ns);
  }
}

// The settings file has to exist although it is empty, because an unreadable one would end the run
// with status 1. One path comes absolute from a flag and two come relative from variables.
TEST(ConfigHook, CertificatePathsFromFlagsAndVariables) {
  Workspace workspace;
  workspace.write(".vexaconfig", "");
  // No server is needed: resolve only asks that the URL is not empty, and the URL is not among the
  // arguments of GetHttpClient.
  const HookRun run = runHook(
      workspace,
      {.Namespace = "ns", .APIServerURL = "https://127.0.0.1:1", .APIServerCaCert = workspace.path("ca.pem")},
      {{"APISERVER_CLIENT_CERT", "client.pem"}, {"APISERVER_CLIENT_KEY", "client-key.pem"}});
  ASSERT_EQ(run.status, std::nullopt) << run.out;
  EXPECT_EQ(run.options.APIServerCaCert, workspace.path("ca.pem"));
  EXPECT_EQ(run.options.APIServerClientCert, "client.pem");
  EXPECT_EQ(run.options.APIServerClientKey, "client-key.pem");
}

// The key matches despite its capitals, and the unquoted number 42 arrives as the text "42"
// because the field is a string.
TEST(ConfigHook, SettingsFileSpellingAndTyping) {
  Workspace workspace;
  workspace.write(
      ".vexaconfig",
      "APIServerURL: https://127.0.0.1:8443\nnamespace: 42\ncacert: ca.pem\nclientcert: client.pem\n"
      "clientkey: client-key.pem\n");
  const HookRun run = runHook(workspace, {});
  ASSERT_EQ(run.status, std::nullopt) << run.out;
  EXPECT_EQ(run.settings.APIServerURL, "https://127.0.0.1:8443");
  EXPECT_EQ(run.settings.Namespace, "42");
}

// A settings file the parser rejects fills nothing, however much of it came before the damage, and the
// error text never shows a value: the passphrase below must not reach standard output.
TEST(ConfigHook, RejectedSettingsFileFillsNothingAndShowsNoValue) {
  Workspace workspace;
  const std::string settings = "apiserverurl: https://h:1\nnamespace: ns\n";
  const struct {
    std::string settings;
    std::string err;
  } cases[] = {
      {settings + "\"unterminated\nclientcert: client.pem\n",
       "line 5, column 1: found unexpected end of stream (while scanning a quoted scalar at line 3, column "
       "1)"},
      {settings + "cacert: ca.pem\nclientcert\n",
       "line 5, column 1: could not find expected ':' (while "
       "scanning a simple key at line 4, column 1)"},
      {settings + "credentialpassphrase: !!int S3cret\n",
       "line 3, column 23: the value of \"credentialpassphrase\" is not a valid !!int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    workspace.write(".vexaconfig", c.settings);
    const HookRun run = runHook(workspace, {});
    // A rejected document is reported but does not end loadConfigFile with a status. The run goes
    // on to resolve and stops there with 255, because the URL on the first line never reached the
    // record.
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out,
              "err: error converting YAML to JSON: " + c.err + "\nError: API Server URL not supplied.\n");
    EXPECT_EQ(run.settings.httpclient, nullptr);
  }
}

// Missing values end with 255 and certificate trouble with 2. When both URL and namespace are
// missing, just the URL is named, since the hook returns at the first step that fails.
TEST(ConfigHook, FailuresEndTheRunWithTheirMessage) {
  Workspace workspace;
  const std::string rest = "cacert: ca.pem\nclientcert: client.pem\nclientkey: client-key.pem\n";
  const std::string base = "apiserverurl: https://h:1\nnamespace: ns\n";
  struct Case {
    std::string label;
    std::string settings;
    int status;
    // Empty means that nothing may be printed, except for the malformed settings, whose output is
    // matched by its start and end.
    std::string out;
  };
  const Case cases[] = {
      {"no URL", "namespace: ns\n" + rest, 255, "Error: API Server URL not supplied.\n"},
      {"neither URL nor namespace", rest, 255, "Error: API Server URL not supplied.\n"},
      {"no namespace", "apiserverurl: https://h:1\n" + rest, 255, "Error: Namespace not supplied.\n"},
      {"malformed settings", "apiserverurl: [\n", 255, ""},
      {"no CA path", base + "clientcert: client.pem\nclientkey: client-key.pem\n", 2,
       "Error: APIServer CA Cert not specified\n"},
      {"CA unreadable", base + "cacert: missing.pem\nclientcert: client.pem\nclientkey: client-key.pem\n", 2,
       "Error: open missing.pem: no such file or directory\ncould not read CA certificate\n"},
      {"no client certificate path", base + "cacert: ca.pem\nclientkey: client-key.pem\n", 2,
       "Error: APIServer Client Cert not specified\n"},
      {"client certificate unreadable",
       base + "cacert: ca.pem\nclientcert: nope.pem\nclientkey: client-key.pem\n", 2, ""},
      {"no client key path", base + "cacert: ca.pem\nclientcert: client.pem\n", 2,
       "Error: APIServer Client Key not specified\n"},
      {"client key unreadable", base + "cacert: ca.pem\nclientcert: client.pem\nclientkey: nope.pem\n", 2,
       ""},
      {"key of another certificate",
       base + "cacert: ca.pem\nclientcert: client.pem\nclientkey: other-key.pem\n", 2,
       "Error loading client certificate/key: private key does not match public key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    workspace.write(".vexaconfig", c.settings);
    const HookRun run = runHook(workspace, {});
    EXPECT_EQ(run.status, c.status);
    // The label selects the looser match, because the middle of that output is the parser's own
    // wording. Renaming the case means changing this test as well.
    if (c.label == "malformed settings") {
      EXPECT_THAT(run.out, ::testing::StartsWith("err: error converting YAML to JSON: "));
      EXPECT_THAT(run.out, ::testing::EndsWith("\nError: API Server URL not supplied.\n"));
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.err, "");
    // The client is made in the last step, so a null pointer shows that the hook stopped before
    // it.
    EXPECT_EQ(run.settings.httpclient, nullptr);
  }
}

// Unlike a malformed file, an unreadable one ends the run at once, with status 1 and its line on
// standard error. The stamp can be compared literally because the time is taken from the clock of
// the environment.
TEST(ConfigHook, UnreadableSettingsFileEndsWithTheDateStampedLine) {
  Workspace workspace;
  const HookRun missing = runHook(workspace, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "2026/12/16 00:00:00 error: open .vexaconfig: no such file or directory\n");
  EXPECT_EQ(missing.out, "");

  // A directory under the settings name fails at the read and not at the open, and the message
  // says so.
  std::filesystem::create_directory(workspace.directory() / ".vexaconfig");
  const HookRun directory = runHook(workspace, {});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "2026/12/16 00:00:00 error: read .vexaconfig: is a directory\n");
}

// VEXACONFIG names the settings file; relative paths, its own and those inside it, are taken from the working
// directory. Empty, it counts as not set.
TEST(ConfigHook, SettingsFileNamedByVexaconfig) {
  // The default file names no certificates and has a namespace of its own. A run that picks it is
  // recognised by status 2 and "default", one that picks the other by "prod".
  Workspace workspace;
  workspace.write(".vexaconfig", "apiserverurl: https://default:1\nnamespace: default\n");
  std::filesystem::create_directory(workspace.directory() / "conf");
  // The appended line repeats a key that kComplete already holds; the later value wins, so the
  // namespace is "prod" and not "vexa".
  workspace.write("conf/prod.yaml", std::string(kComplete) + "namespace: prod\n");

  const HookRun relative = runHook(workspace, {}, {{"VEXACONFIG", "conf/prod.yaml"}});
  ASSERT_EQ(relative.status, std::nullopt) << relative.out << relative.err;
  EXPECT_EQ(relative.settings.Namespace, "prod");
  EXPECT_EQ(relative.options.APIServerCaCert, "ca.pem");  // found beside .vexaconfig, not in conf/
  EXPECT_EQ(relative.settings.certPool.certificates.size(), 1u);
  EXPECT_EQ(relative.out, "");

  const HookRun absolute = runHook(workspace, {}, {{"VEXACONFIG", workspace.path("conf/prod.yaml")}});
  ASSERT_EQ(absolute.status, std::nullopt) << absolute.out << absolute.err;
  EXPECT_EQ(absolute.settings.Namespace, "prod");

  // Empty: the file in the working directory, which lacks the certificate paths.
  const HookRun empty = runHook(workspace, {}, {{"VEXACONFIG", ""}});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.settings.Namespace, "default");
  EXPECT_EQ(empty.out, "Error: APIServer CA Cert not specified\n");

  // A named file that is missing is an error in itself: the hook does not fall back to the
  // .vexaconfig that exists here.
  const HookRun missing = runHook(workspace, {}, {{"VEXACONFIG", "conf/missing.yaml"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "2026/12/16 00:00:00 error: open conf/missing.yaml: no such file or directory\n");
  EXPECT_EQ(missing.out, "");

  const HookRun directory = runHook(workspace, {}, {{"VEXACONFIG", "conf"}});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "2026/12/16 00:00:00 error: read conf: is a directory\n");
}

// Zero parses as a duration but fails the test for a positive count, so the limit stays unset just
// as for the empty value. A compound value is summed: 1m30s is 60 + 30 = 90 seconds.
TEST(ConfigHook, RequestTimeLimitFromTheEnvironment) {
  Workspace workspace;
  workspace.write(".vexaconfig", kComplete);
  const std::pair<std::string, std::optional<std::chrono::milliseconds>> cases[] = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"30s", std::chrono::seconds(30)},
      {"1m30s", std::chrono::seconds(90)},
      {"1500ms", std::chrono::milliseconds(1500)},
  };
  for (const auto& [value, limit] : cases) {
    SCOPED_TRACE(value);
    const HookRun run = runHook(workspace, {}, {{"VEXACTL_REQUEST_TIMEOUT", value}});
    ASSERT_EQ(run.status, std::nullopt) << run.out;
    EXPECT_EQ(run.settings.requestTimeLimit, limit);
    EXPECT_EQ(run.out, "");
  }
  // A value that is not a duration is shown escaped, and no client is made.
  const HookRun invalid = runHook(workspace, {}, {{"VEXACTL_REQUEST_TIMEOUT", "5\x1b[2J"}});
  // The escape byte must appear as the four characters \x1b, since a terminal would act on the raw
  // sequence.
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(
      invalid.out,
      "Error: VEXACTL_REQUEST_TIMEOUT \"5\\x1b[2J\" is not a duration with a unit such as 30s, 2m, 1m30s "
      "or 1500ms (0 for no limit)\n");
  // The limit is resolved right after the settings file is read, ahead of the URL and the
  // certificates, so a bad value stops the hook early.
  EXPECT_EQ(invalid.settings.httpclient, nullptr);
}

// A CA file that can be read but holds no certificate is not treated as a failure, in contrast to
// a missing one, which ends with status 2.
TEST(ConfigHook, ACaFileWithoutCertificatesLeavesThePoolEmpty) {
  Workspace workspace;
  workspace.write(".vexaconfig",
                  "apiserverurl: https://h:1\nnamespace: ns\ncacert: no-cert.pem\nclientcert: client.pem\n"
                  "clientkey: client-key.pem\n");
  const HookRun run = runHook(workspace, {});
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_TRUE(run.settings.certPool.empty());
  EXPECT_EQ(run.out, "");
}

// Debug level is where the hook says most, so it is the level at which a leaked secret would show.
// Both passphrases are searched for, the one in use and the one from the file that the variable
// overrides.
TEST(ConfigHook, DebugLinesInOrderAndNoSecretAnywhere) {
  Workspace workspace;
  workspace.write(".vexaconfig", kComplete);
  const HookRun run = runHook(workspace, {.DebugFlag = true},
                              {{"OPERATOR_NAMESPACE", "operators"}, {"CREDENTIAL_PASSPHRASE", "env-secret"}});
  ASSERT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.settings.CredentialPassphrase, "env-secret");
  EXPECT_EQ(run.settings.OperatorNamespace, "operators");
  const std::vector<std::string> messages = {
      "msg=\"debug flag is set to true\"", "msg=\"using OPERATOR_NAMESPACE env var operators\"",
      "msg=\"GetCertificate called\"", "msg=\"setting up httpclient with TLS\""};
  // Each search starts where the previous message was found, so a message that is present but
  // printed too early fails the test.
  std::size_t at = 0;
  for (const std::string& message : messages) {
    const std::size_t found = run.err.find(message, at);
    ASSERT_NE(found, std::string::npos) << message << " in\n" << run.err;
    at = found;
  }
  for (const char* secret : {"env-secret", "file-secret", "PRIVATE KEY"}) {
    EXPECT_THAT(run.err, Not(HasSubstr(secret)));
    EXPECT_THAT(run.out, Not(HasSubstr(secret)));
  }
}

// Without the debug flag the status is the sole sign of this failure. A missing CA file, by
// contrast, is named on standard output.
TEST(ConfigHook, UnreadableClientFilesAreNamedOnlyInDebugLines) {
  Workspace workspace;
  workspace.write(".vexaconfig",
                  "apiserverurl: https://h:1\nnamespace: ns\ncacert: ca.pem\nclientcert: gone.pem\n"
                  "clientkey: client-key.pem\n");
  const HookRun quiet = runHook(workspace, {});
  EXPECT_EQ(quiet.status, 2);
  EXPECT_EQ(quiet.out + quiet.err, "");
  const HookRun debug = runHook(workspace, {.DebugFlag = true});
  EXPECT_EQ(debug.status, 2);
  EXPECT_THAT(debug.err, HasSubstr("msg=\"gone.pem not found\"\n"));
  EXPECT_EQ(debug.out, "");
}

}  // namespace
}  // namespace vexa::cmdline
