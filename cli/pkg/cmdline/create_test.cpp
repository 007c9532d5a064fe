// Cluster creation through whole runs against the sandbox apiserver: the manifest step with its overrides and
// checks, the request, the status polling after a lost answer, and the monitoring credentials.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <regex>

#include "cli/pkg/cmdline/monitoring_credentials.h"
#include "testing/cli/pkg/cmdline/sandbox_run.h"
#include "platform/codec/json.h"

namespace vexa::cmdline {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Several values are here to be changed or dropped on the way. The unquoted tag 10.10 is a number
// in YAML and loses its last zero, and the number 3 has to arrive as text. The restore options,
// the persistence and the resources must not reach the request at all.
constexpr const char* kManifest = R"(database:
  image: vexa/server
  imageTag: 10.10
  standbyCount: 1
  user: app
  password: secret
  enableMonitorMode: "No"
  restoreData: true
  fromBackupFile: from-manifest.tar
queryrouter:
  enabled: true
backup:
  numBackupsToKeep: 3
persistence:
  enabled: true
  storageClass: fast
resources:
  limits:
    cpu: "2"
)";

// The create request the sandbox received last.
msgs::CreateClusterRequest lastCreate(SandboxRun& sandbox) {
  // Without a create request the result stays default-constructed, so a test that compares fields
  // fails on them rather than here.
  msgs::CreateClusterRequest request;
  for (const auto& received : sandbox.server().received()) {
    if (received.target == "/clusters/create") {
      // Cleared before decoding, because a field absent from a later body would otherwise keep the
      // value of an earlier one.
      request = {};
      EXPECT_EQ(codec::readJson(received.body, request), std::nullopt);
    }
  }
  return request;
}

// The first run shows what the manifest alone yields, the second what the flags change. Each has
// its own sandbox, so lastCreate cannot pick up the request of the other.
TEST(Create, ManifestAndOverridesMakeTheRequest) {
  SandboxRun sandbox;
  sandbox.write("m.yaml", kManifest);
  const auto outcome = sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out,
              StartsWith("Creating cluster [db1] in namespace [vexa] with master and [1] standbys ...\n"));
  const msgs::CreateClusterRequest request = lastCreate(sandbox);
  EXPECT_EQ(request.Name, "db1");
  EXPECT_EQ(request.Namespace, "vexa");
  EXPECT_EQ(request.Spec.Database.Image, "vexa/server");
  // The tag 10.10 was read as the number 10.1; a manifest that means the longer form has to quote
  // it.
  EXPECT_EQ(request.Spec.Database.ImageTag, "10.1");
  EXPECT_EQ(request.Spec.Database.StandbyCount, 1);
  EXPECT_FALSE(request.Spec.Database.RestoreData);  // restore options come from the flags only
  EXPECT_EQ(request.Spec.Database.FromBackupFile, "");
  EXPECT_TRUE(request.Spec.QueryRouter.Enabled);
  EXPECT_EQ(request.Spec.Backup.NumBackupsToKeep, "3");
  EXPECT_EQ(request.Spec.Persistence, kvr::v1::VexaPersistence{});  // never from the manifest
  EXPECT_EQ(request.Spec.Resources, kvr::v1::VexaResources{});

  SandboxRun flags;
  flags.write("m.yaml", kManifest);
  // The flags -i, -t and -c each replace a value the manifest also sets. The backup file of the
  // request is the one named by -b, not from-manifest.tar, and it also adds the words "from backup
  // file" to the progress line.
  const auto overridden = flags.vexactl({"create", "cluster", "db2", "-f", "m.yaml", "-i", "other/image",
                                         "-t", "11", "-c", "3", "-b", "backup.tar"});
  ASSERT_EQ(overridden.status, 0) << overridden.out;
  EXPECT_THAT(
      overridden.out,
      StartsWith(
          "Creating cluster [db2] in namespace [vexa] with master and [3] standbys from backup file ...\n"));
  const msgs::CreateClusterRequest changed = lastCreate(flags);
  EXPECT_EQ(changed.Spec.Database.Image, "other/image");
  EXPECT_EQ(changed.Spec.Database.ImageTag, "11");
  EXPECT_EQ(changed.Spec.Database.StandbyCount, 3);
  EXPECT_EQ(changed.Spec.Database.FromBackupFile, "backup.tar");
}

// Missing or contradictory values end with 255, while a manifest that cannot be read into the
// record ends with 1. In both groups the server must have received nothing.
TEST(Create, ManifestChecksEndTheRunBeforeAnythingIsSent) {
  struct Case {
    std::string label;
    std::string manifest;
    std::vector<std::string> flags;
    int status;
    // Compared in three ways: an empty text asks for a line starting with "err: error ", a text
    // starting with "err: " is matched as a prefix, and any other text must equal the whole
    // output.
    std::string out;
  };
  // The counts lie one step outside the signed 32-bit range, which runs from -2147483648 to
  // 2147483647. Where a broken manifest is combined with -i and -t, the flags supply what the
  // checks would miss, so the failure can come only from the parser. The NUL case passes its
  // length, 10 + 11 + 15 = 36 bytes, because a plain C string would end at the NUL.
  const Case cases[] = {
      {"no image", "database:\n  imageTag: '1'\n", {}, 255, "Error: VEXA Image not supplied.\n"},
      {"neither image nor tag", "database:\n  user: x\n", {}, 255, "Error: VEXA Image not supplied.\n"},
      {"no tag", "database:\n  image: i\n", {}, 255, "Error: VEXA Image Tag not supplied.\n"},
      {"HA with one standby",
       "database:\n  image: i\n  imageTag: t\n  standbyCount: 1\n  enableHAMode: \"Yes\"\n",
       {},
       255,
       "Error: At least 2 standbys are required when HA mode is enabled.\n"},
      {"HA with a zero override",
       "database:\n  image: i\n  imageTag: t\n  standbyCount: 1\n  enableHAMode: \"Yes\"\n",
       {"-c", "0"},
       255,
       "Error: At least 2 standbys are required when HA mode is enabled.\n"},
      {"count beyond 32 bits",
       "database:\n  image: i\n  imageTag: t\n",
       {"-c", "2147483648"},
       255,
       "Error: Standby count out of range.\n"},
      {"count below 32 bits",
       "database:\n  image: i\n  imageTag: t\n",
       {"-c", "-2147483649"},
       255,
       "Error: Standby count out of range.\n"},
      {"malformed manifest", "database: [\n", {"-i", "image"}, 1, ""},
      {"misfit in manifest", "database:\n  image: i\n  imageTag: t\n  standbyCount: many\n", {}, 1, ""},
      // documents the parser rejects, however much of them reads well
      {"unclosed double quote",
       "database:\n  image: img\n  name: db1\n\"unterminated\nbackup: {x1: []}\n",
       {},
       1,
       "err: error converting YAML to JSON: line 6, column 1: found unexpected end of stream"},
      {"key without its colon",
       "database:\n  image: i\n  imageTag: t\na: 1\nb\n",
       {},
       1,
       "err: error converting YAML to JSON: line 6, column 1: could not find expected ':'"},
      {"sequence then mapping",
       "- a\nb: c\n",
       {"-i", "i", "-t", "t"},
       1,
       "err: error converting YAML to JSON: line 2, column 1: did not find expected '-' indicator"},
      {"tab indentation",
       "database:\n\timage: i\n",
       {"-i", "i", "-t", "t"},
       1,
       "err: error converting YAML to JSON: line 2, column 1: found character that cannot start any token"},
      {"bad indentation indicator",
       "database:\n  image: i\n  imageTag: |0\n    t\n",
       {},
       1,
       "err: error converting YAML to JSON: line 3, column 14: found an indentation indicator equal to 0"},
      {"unclosed flow mapping",
       "database: {image: i, imageTag: t\n",
       {},
       1,
       "err: error converting YAML to JSON: line 2, column 1: did not find expected ',' or '}'"},
      {"stray bracket",
       "database:\n  image: i\n  imageTag: t\n]\n",
       {},
       1,
       "err: error converting YAML to JSON: line 4, column 1: "},
      {"alias to no anchor",
       "database:\n  image: i\n  imageTag: *tag\n",
       {},
       1,
       "err: error converting YAML to JSON: line 3, column 13: found undefined alias"},
      {"invalid UTF-8",
       "database:\n  image: i\n  imageTag: \xc3\x28\n",
       {},
       1,
       "err: error converting YAML to JSON: line 3: invalid trailing UTF-8 octet"},
      {"NUL byte",
       std::string("database:\n  image: i\n  imageTag: t\0\n", 36),
       {},
       1,
       "err: error converting YAML to JSON: line 3: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each case, so that the check for no requests covers this run alone.
    SandboxRun sandbox;
    sandbox.write("m.yaml", c.manifest);
    std::vector<std::string> words{"create", "cluster", "db1", "-f", "m.yaml"};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    const auto outcome = sandbox.vexactl(words);
    EXPECT_EQ(outcome.status, c.status);
    if (c.out.empty() || c.out.starts_with("err: ")) {
      EXPECT_THAT(outcome.out, StartsWith(c.out.empty() ? "err: error " : c.out));
      // Exactly one line feed means that the run stopped at the parser's message and no later
      // check added its own.
      EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1);
    } else {
      EXPECT_EQ(outcome.out, c.out);
    }
    EXPECT_TRUE(sandbox.server().received().empty());
  }
}

// A manifest that cannot be opened is reported on standard error with a time stamp, whereas a
// malformed one is reported on standard output. Both end with status 1.
TEST(Create, UnreadableManifestEndsWithTheDateStampedLine) {
  SandboxRun sandbox;
  const auto outcome = sandbox.vexactl({"create", "cluster", "db1", "-f", "nope.yaml"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "2026/12/16 00:00:00 error: open nope.yaml: no such file or directory\n");
  EXPECT_TRUE(sandbox.server().received().empty());
}

// Unquoted yes and Yes are booleans in YAML 1.1, so they do not arrive as the word "Yes"; the
// quoted "yes" and "true" are different words. The single standby makes the outcome visible: 255
// when the mode was switched on, 0 when the line had no effect.
TEST(Create, HighAvailabilityNeedsTheQuotedYes) {
  const std::pair<std::string, int> cases[] = {{"enableHAMode: \"Yes\"", 255},
                                               {"enableHAMode: yes", 0},
                                               {"enableHAMode: Yes", 0},
                                               {"enableHAMode: \"yes\"", 0},
                                               {"enableHAMode: \"true\"", 0}};
  for (const auto& [line, status] : cases) {
    SCOPED_TRACE(line);
    SandboxRun sandbox;
    sandbox.write("m.yaml", "database:\n  image: i\n  imageTag: t\n  standbyCount: 1\n  " + line + "\n");
    EXPECT_EQ(sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"}).status, status);
  }
  SandboxRun enough;
  enough.write("m.yaml",
               "database:\n  image: i\n  imageTag: t\n  standbyCount: 1\n  enableHAMode: \"Yes\"\n");
  // The standby check uses the effective count, so -c 2 satisfies it although the manifest says 1.
  EXPECT_EQ(enough.vexactl({"create", "cluster", "db1", "-f", "m.yaml", "-c", "2"}).status, 0);
  EXPECT_EQ(lastCreate(enough).Spec.Database.StandbyCount, 2);
}

// For the user "corvan", spelled exactly so, the password sent is corvanPassword, even when that
// is empty and another password was given. The notice appears only if the two differ: "same" and
// "same" pass silently. "Corvan" with a capital is an ordinary user and keeps its own password.
TEST(Create, DefaultSuperuserGetsItsPassword) {
  struct Case {
    std::string user;
    std::string password;
    std::string corvanPassword;
    bool notice;
    std::string sent;
  };
  const Case cases[] = {{"corvan", "", "root-pw", true, "root-pw"},
                        {"corvan", "other", "root-pw", true, "root-pw"},
                        {"corvan", "x", "", true, ""},
                        {"corvan", "same", "same", false, "same"},
                        {"Corvan", "a", "b", false, "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password + "/" + c.corvanPassword);
    SandboxRun sandbox;
    sandbox.write("m.yaml", "database:\n  image: i\n  imageTag: t\n  user: " + c.user + "\n  password: \"" +
                                c.password + "\"\n  corvanPassword: \"" + c.corvanPassword + "\"\n");
    const auto outcome = sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    const std::string notice =
        "Default database user 'corvan' specified, setting password = corvanPassword\n";
    // The notice must be the first output and be followed directly by the progress line. Comparing
    // with the flag also covers the cases in which it has to be absent.
    EXPECT_EQ(outcome.out.starts_with(notice + "Creating cluster"), c.notice) << outcome.out;
    EXPECT_EQ(lastCreate(sandbox).Spec.Database.Password, c.sent);
  }
}

TEST(Create, LostAnswerIsFollowedByStatusPolling) {
  SandboxRun first;
  first.write("m.yaml", kManifest);
  first.server().loseNextAnswers(1);  // the cluster is created, the answer never arrives
  const auto polledAtOnce = first.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  EXPECT_EQ(polledAtOnce.status, 0) << polledAtOnce.out;
  // The first poll follows the lost answer without a wait; a pause comes only after a poll that
  // failed.
  EXPECT_TRUE(polledAtOnce.pauses.empty());
  const auto received = first.server().received();
  // One create and one show request: the create is not sent again after its answer was lost.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].target, "/clusters/show");
  EXPECT_EQ(
      received[1].body,
      R"({"Name":"db1","Namespace":"vexa","OutputFormat":"yaml","GetCredentials":true,"SuppressLogs":true})");

  SandboxRun fourth;
  fourth.write("m.yaml", kManifest);
  fourth.server().loseNextAnswers(1);
  // The lost answer is used up by the create request, so the three error statuses fall on the
  // first three polls and the fourth succeeds.
  fourth.server().answerNextWithStatus(3, 500, "{}");  // three polls fail; a 500 counts as a failed attempt
  const auto polledFourTimes = fourth.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  EXPECT_EQ(polledFourTimes.status, 0) << polledFourTimes.out;
  EXPECT_EQ(polledFourTimes.pauses, std::vector<std::chrono::seconds>(3, std::chrono::seconds(60)));
  // One create and four polls make 5 requests, with a pause after each of the 3 failed polls.
  EXPECT_EQ(fourth.server().received().size(), 5u);
  EXPECT_THAT(polledFourTimes.out, HasSubstr("...\n"));
  EXPECT_THAT(polledFourTimes.err, ::testing::IsEmpty());
}

// On a terminal each pause counts down on standard error; every countdown is erased before anything else is
// printed, so the screen holds just what a pipe would, and the pauses add up to the same time.
TEST(Create, PollingCountsDownOnATerminal) {
  // Plays the same course of events, one lost answer and three failed polls, with or without a
  // terminal, so that the two outputs can be compared as text.
  const auto polled = [](bool onTerminal) {
    SandboxRun sandbox;
    sandbox.onTerminal = onTerminal;
    sandbox.write("m.yaml", kManifest);
    sandbox.server().loseNextAnswers(1);
    sandbox.server().answerNextWithStatus(3, 500, "{}");
    return sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  };
  const auto onPipe = polled(false);
  const auto onTerminal = polled(true);
  EXPECT_EQ(onTerminal.status, 0);
  // On a terminal each pause of 60 seconds is split into steps of one second: 3 × 60 = 180.
  EXPECT_EQ(onTerminal.pauses, std::vector<std::chrono::seconds>(180, std::chrono::seconds(1)));

  // One match covers a whole countdown, from its first carriage return to the blanks that erase
  // it. The repeated group keeps its last repetition, so the second capture gives one announcement
  // per pause. The optional blanks after the "s" allow for padding once the number of seconds gets
  // shorter.
  const std::regex countdown(R"((\r(next attempt (\d+) of 10) in \d+ s *)+\r +\r)");
  std::vector<std::string> announced;
  for (auto it = std::sregex_iterator(onTerminal.out.begin(), onTerminal.out.end(), countdown);
       it != std::sregex_iterator(); ++it) {
    announced.push_back((*it)[2]);
  }
  // The numbers start at 2 because the first poll was made without a pause, and end at 4, the poll
  // that succeeds.
  EXPECT_EQ(announced, (std::vector<std::string>{"next attempt 2 of 10", "next attempt 3 of 10",
                                                 "next attempt 4 of 10"}));
  EXPECT_THAT(onTerminal.out, HasSubstr("\rnext attempt 2 of 10 in 60 s\rnext attempt 2 of 10 in 59 s\r"));
  // The two runs created their clusters at their own times.
  const std::regex created("creationTimestamp: \\S+");
  // With the countdowns and the creation times taken out, the terminal output must equal the piped
  // output byte for byte; a countdown that is not fully erased would leave a difference.
  EXPECT_EQ(std::regex_replace(std::regex_replace(onTerminal.out, countdown, ""), created, ""),
            std::regex_replace(onPipe.out, created, ""));
  EXPECT_THAT(onPipe.out, ::testing::Not(HasSubstr("next attempt")));
}

// With nothing listening, the create request and all polls fail. A pause follows the tenth failed
// attempt as well, so the run waits 10 × 60 seconds before it reports the timeout.
TEST(Create, PollingGivesUpAfterTenAttempts) {
  SandboxRun sandbox;
  sandbox.write("m.yaml", kManifest);
  sandbox.server().stopListening();
  const auto outcome = sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.pauses, std::vector<std::chrono::seconds>(10, std::chrono::seconds(60)));
  EXPECT_THAT(outcome.out, ::testing::EndsWith("...\nError:  Timed out waiting for cluster status\n"));

  SandboxRun unauthorised;
  unauthorised.write("m.yaml", kManifest);
  // A 401 is a definite answer and not a lost one, so it ends the run with no polling: one request
  // and no pauses.
  unauthorised.server().answerNextWithStatus(1, 401, "{}");
  const auto rejected = unauthorised.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  EXPECT_EQ(rejected.status, 2);
  EXPECT_TRUE(rejected.pauses.empty());
  EXPECT_THAT(rejected.out, ::testing::EndsWith("...\nError:  Authentication Failed: 401\n\n"));
  EXPECT_EQ(unauthorised.server().received().size(), 1u);
}

// The smallest manifest that passes the checks and switches monitoring on; the quotes around Yes
// are needed for that.
constexpr const char* kMonitored = "database:\n  image: i\n  imageTag: t\n  enableMonitorMode: \"Yes\"\n";

// The settings file of the run with its passphrase line replaced.
void setPassphrase(SandboxRun& sandbox, const std::string& line) {
  // Everything from the passphrase key onwards is cut off, so the key has to stand last in the
  // settings file or the lines after it are lost too. An empty replacement leaves the file without
  // a passphrase.
  std::string settings = sandbox.read(".vexaconfig");
  settings = settings.substr(0, settings.find("credentialpassphrase:")) + line;
  sandbox.write(".vexaconfig", settings);
}

// Covers a new file, a second line added by a later run in the same directory, and a file that
// existed before with its own content and mode.
TEST(CreateMonitoring, CredentialsAreAppendedToThePasswordFile) {
  SandboxRun sandbox;
  sandbox.write("m.yaml", kMonitored);
  const auto first = sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string line = sandbox.read(".zelmoserverpass");
  ASSERT_THAT(line, StartsWith("vexa:zelmo:"));
  // The line is the namespace, the user name and the password, separated by colons: 11 characters
  // of prefix, 20 of password and the line feed, 32 in all.
  EXPECT_EQ(line.size(), std::string("vexa:zelmo:").size() + 20 + 1);
  EXPECT_EQ(line.back(), '\n');
  struct stat status {};
  ASSERT_EQ(stat((sandbox.directory() / ".zelmoserverpass").c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also holds. A file made by the run is readable
  // and writable by its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600);
  EXPECT_THAT(first.out, ::testing::Not(HasSubstr(line.substr(11, 20))));  // the password is not shown

  // The namespace at the start of the line comes from the flag -n here, and the first line has to
  // stay in front unchanged.
  const auto second = sandbox.vexactl({"create", "cluster", "db2", "-f", "m.yaml", "-n", "other"});
  ASSERT_EQ(second.status, 0) << second.out;
  const std::string both = sandbox.read(".zelmoserverpass");
  EXPECT_THAT(both, StartsWith(line + "other:zelmo:"));

  SandboxRun existing;  // an existing file keeps its mode
  existing.write("m.yaml", kMonitored);
  existing.write(".zelmoserverpass", "earlier:line:kept\n");
  // The mode is set explicitly so that it does not depend on the umask, and it differs from 0600
  // so that a run that resets it is noticed.
  ASSERT_EQ(chmod((existing.directory() / ".zelmoserverpass").c_str(), 0640), 0);
  ASSERT_EQ(existing.vexactl({"create", "cluster", "db1", "-f", "m.yaml"}).status, 0);
  EXPECT_THAT(existing.read(".zelmoserverpass"), StartsWith("earlier:line:kept\nvexa:zelmo:"));
  ASSERT_EQ(stat((existing.directory() / ".zelmoserverpass").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640);
}

// The credentials are a by-product: when they cannot be obtained or opened, the cluster has still
// been created. The run therefore prints one line, goes on to the results and ends with 0.
TEST(CreateMonitoring, FailuresPrintOneLineAndTheResultsFollow) {
  using Fault = sandbox::CredentialFault;
  struct Case {
    std::string label;
    Fault fault;
    std::string line;
  };
  // A changed password is reported as such only because the user name opened correctly before it.
  // With another passphrase neither value opens, and the message names the user name, which is
  // tried first. A line feed is refused after opening, since it would break the one-line format of
  // the password file.
  const Case cases[] = {
      {"no user name", {Fault::Kind::Absent, Fault::Target::Username}, "ZELMO username not found.\n"},
      {"no password", {Fault::Kind::Absent, Fault::Target::Password}, "ZELMO password not found.\n"},
      {"user name without nonce",
       {Fault::Kind::NoNonce, Fault::Target::Username},
       "Error: cannot open the monitoring user name: sealed value too short: no nonce\n"},
      {"user name without tag",
       {Fault::Kind::NoTag, Fault::Target::Username},
       "Error: cannot open the monitoring user name: cipher: message authentication failed\n"},
      {"changed password",
       {Fault::Kind::FlippedBit, Fault::Target::Password},
       "Error: cannot open the monitoring password: cipher: message authentication failed\n"},
      {"other passphrase",
       {Fault::Kind::OtherPassphrase, Fault::Target::Both},
       "Error: cannot open the monitoring user name: cipher: message authentication failed\n"},
      {"line feed in the user name",
       {Fault::Kind::LineFeed, Fault::Target::Username},
       "Error: the monitoring credentials hold a line break and were not written to .zelmoserverpass.\n"},
      {"line feed in the password",
       {Fault::Kind::LineFeed, Fault::Target::Password},
       "Error: the monitoring credentials hold a line break and were not written to .zelmoserverpass.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SandboxRun sandbox("sandbox passphrase", c.fault);
    sandbox.write("m.yaml", kMonitored);
    const auto outcome = sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
    EXPECT_EQ(outcome.status, 0);
    const std::size_t progress = outcome.out.find(" ...\n");
    ASSERT_NE(progress, std::string::npos) << outcome.out;
    // The marker " ...\n" is 5 characters long, so the rest starts at the first line after the
    // progress message.
    const std::string after = outcome.out.substr(progress + 5);
    EXPECT_THAT(after, StartsWith(c.line));
    // The results must begin right where the expected line ends, which rules out a second error
    // line in between.
    EXPECT_THAT(after.substr(c.line.size()),
                StartsWith("Creating cluster db1 in namespace vexa"));  // results
    EXPECT_FALSE(std::filesystem::exists(sandbox.directory() / ".zelmoserverpass"));
  }
}

// Three runs: no passphrase anywhere, a passphrase from the variable alone, and a target that
// cannot be opened as a file. The cluster is created in all of them, so the status stays 0.
TEST(CreateMonitoring, MissingPassphraseAndUnwritableFile) {
  SandboxRun noPassphrase;
  noPassphrase.write("m.yaml", kMonitored);
  // Removes the passphrase from the file; as no variable is given either, there is nothing to open
  // the credentials with.
  setPassphrase(noPassphrase, "");
  const auto missing = noPassphrase.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_THAT(missing.out, HasSubstr(" ...\nError: no credential passphrase"));
  EXPECT_FALSE(std::filesystem::exists(noPassphrase.directory() / ".zelmoserverpass"));

  SandboxRun fromVariable;  // the variable supplies what the file lacks
  fromVariable.write("m.yaml", kMonitored);
  setPassphrase(fromVariable, "");
  EXPECT_EQ(fromVariable
                .vexactl({"create", "cluster", "db1", "-f", "m.yaml"},
                         {{"CREDENTIAL_PASSPHRASE", fromVariable.passphrase()}})
                .status,
            0);
  EXPECT_THAT(fromVariable.read(".zelmoserverpass"), StartsWith("vexa:zelmo:"));

  SandboxRun unwritable;
  unwritable.write("m.yaml", kMonitored);
  // A directory takes the place of the password file, so the failure comes at the very end, after
  // the credentials were opened.
  std::filesystem::create_directory(unwritable.directory() / ".zelmoserverpass");
  const auto blocked = unwritable.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
  EXPECT_EQ(blocked.status, 0);
  EXPECT_THAT(
      blocked.out,
      HasSubstr(" ...\nError:  open .zelmoserverpass: is a directory; the monitoring credentials were "
                "not written\nCreating cluster db1"));
}

// Each run's password file as someone else may have prepared it; the credentials land only in a regular file.
TEST(CreateMonitoring, PasswordFileIsWrittenOnlyAsARegularFile) {
  const std::string notWritten = "; the monitoring credentials were not written\n";
  struct Case {
    std::string label;
    // An empty function means that nothing is prepared and the run has to create the file itself.
    std::function<bool(const std::filesystem::path& dir)> prepare;  // false: not possible on this system
    std::string errorLine;                                          // empty: the line is appended
    // Applies during the run only, not while the case is prepared.
    mode_t umask = 022;
    std::function<void(const std::filesystem::path& dir)> check;
  };
  const auto fileMode = [](const std::filesystem::path& path) {
    // lstat reports on a link itself instead of its target, so a link put in place of the file
    // would not pass for a regular file's mode. The wider mask keeps the set-id and sticky bits in
    // the comparison.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };
  const auto contents = [](const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const Case cases[] = {
      {"symbolic link to an existing file",
       [](const auto& dir) {
         std::ofstream(dir / "notes.txt") << "notes\n";
         ::chmod((dir / "notes.txt").c_str(), 0644);
         // The relative target is looked up from the directory of the link, so it leads to the
         // notes file written above. Following the link would append a password to those notes.
         std::filesystem::create_symlink("notes.txt", dir / ".zelmoserverpass");
         return true;
       },
       "Error:  open .zelmoserverpass: is a symbolic link" + notWritten, 022,
       [&](const auto& dir) {
         EXPECT_EQ(contents(dir / "notes.txt"), "notes\n");
         EXPECT_EQ(fileMode(dir / "notes.txt"), 0644u);
       }},
      {"dangling symbolic link",
       [](const auto& dir) {
         std::filesystem::create_symlink("elsewhere/pass", dir / ".zelmoserverpass");
         return true;
       },
       "Error:  open .zelmoserverpass: is a symbolic link" + notWritten, 022,
       [](const auto& dir) {
         // Neither the target nor its directory may appear, and the link itself must be left in
         // place.
         EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
         EXPECT_TRUE(std::filesystem::is_symlink(dir / ".zelmoserverpass"));
       }},
      {"directory",
       [](const auto& dir) { return std::filesystem::create_directory(dir / ".zelmoserverpass"); },
       "Error:  open .zelmoserverpass: is a directory" + notWritten, 022,
       [](const auto& dir) { EXPECT_TRUE(std::filesystem::is_empty(dir / ".zelmoserverpass")); }},
      {"FIFO without a reader",
       [](const auto& dir) { return ::mkfifo((dir / ".zelmoserverpass").c_str(), 0600) == 0; },
       "Error:  open .zelmoserverpass: is a named pipe" + notWritten, 022,
       [](const auto& dir) { EXPECT_TRUE(std::filesystem::is_fifo(dir / ".zelmoserverpass")); }},
      {"device",
       [](const auto& dir) {  // the null device; making one needs privileges
         return ::mknod((dir / ".zelmoserverpass").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       },
       "Error:  open .zelmoserverpass: is a device" + notWritten, 022, nullptr},
      {"existing file with mode 0644",
       [](const auto& dir) {
         std::ofstream(dir / ".zelmoserverpass") << "earlier:line:kept\n";
         return ::chmod((dir / ".zelmoserverpass").c_str(), 0644) == 0;
       },
       "", 022,
       [&](const auto& dir) {
         EXPECT_THAT(contents(dir / ".zelmoserverpass"), StartsWith("earlier:line:kept\nvexa:zelmo:"));
         EXPECT_EQ(fileMode(dir / ".zelmoserverpass"), 0644u);
       }},
      {"new file under umask 000", nullptr, "", 0,
       [&](const auto& dir) { EXPECT_EQ(fileMode(dir / ".zelmoserverpass"), 0600u); }},
      {"new file under umask 0277", nullptr, "", 0277,
       [&](const auto& dir) {
         // A mode of 0600 given at creation would end as 0400 under this umask, as 0277 takes away
         // the owner's write bit. The file must have 0600 all the same.
         EXPECT_EQ(fileMode(dir / ".zelmoserverpass"), 0600u);
         EXPECT_THAT(contents(dir / ".zelmoserverpass"), StartsWith("vexa:zelmo:"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SandboxRun sandbox;
    sandbox.write("m.yaml", kMonitored);
    // Making a device node usually needs privileges, so a case that cannot be prepared is named on
    // standard error and skipped instead of failing the test.
    if (c.prepare && !c.prepare(sandbox.directory())) {
      std::cerr << "not tried here: " << c.label << '\n';
      continue;
    }
    // The umask belongs to the whole process, so it is changed just around the run and put back
    // before anything is checked. A check that returns early must not be placed between the two
    // calls, or later tests would inherit the changed value.
    const mode_t before = ::umask(c.umask);
    const auto outcome = sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
    ::umask(before);
    EXPECT_EQ(outcome.status, 0);
    const std::size_t progress = outcome.out.find(" ...\n");
    ASSERT_NE(progress, std::string::npos) << outcome.out;
    const std::string after = outcome.out.substr(progress + 5);
    // With an empty error line the results have to follow the progress line directly, which shows
    // that the appended credentials are not announced.
    EXPECT_THAT(after, StartsWith(c.errorLine + "Creating cluster db1 in namespace vexa"));
    if (c.check) c.check(sandbox.directory());
  }
}

// A pipe with a reader is the harder case, because opening it for writing succeeds and does not
// reveal what it is. The function is called directly, so its text comes back without the "Error:"
// that the command prints in front.
TEST(CreateMonitoring, PasswordFileRefusesAFifoThatHasAReader) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexactl-fifo-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ASSERT_EQ(::mkfifo((dir / ".zelmoserverpass").c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer and the test would hang.
  const int reader = ::open((dir / ".zelmoserverpass").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(createPasswordFile(".zelmoserverpass", dir, "ns", "user", "secret"),
            "open .zelmoserverpass: is a named pipe; the monitoring credentials were not written");
  char byte = 0;
  // The read gives 0 when no writer has the pipe open and -1 when one does but has sent nothing; a
  // result of 1 would mean that a byte of the credentials got through.
  EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing reached the reader
  ::close(reader);
  std::filesystem::remove_all(dir);
}

// Neither the unquoted forms nor other quoted words switch monitoring on. The cluster is created
// as usual, no message about the credentials appears and no password file is made.
TEST(CreateMonitoring, OnlyTheQuotedYesSwitchesItOn) {
  for (const std::string value : {"yes", "Yes", "\"YES\"", "\"true\""}) {
    SCOPED_TRACE(value);
    SandboxRun sandbox;
    sandbox.write("m.yaml", "database:\n  image: i\n  imageTag: t\n  enableMonitorMode: " + value + "\n");
    const auto outcome = sandbox.vexactl({"create", "cluster", "db1", "-f", "m.yaml"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("ZELMO")));
    EXPECT_FALSE(std::filesystem::exists(sandbox.directory() / ".zelmoserverpass"));
  }
}

}  // namespace
}  // namespace vexa::cmdline
