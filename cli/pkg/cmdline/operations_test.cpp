// The cluster operations and the version, in whole runs against the sandbox: the request each one sends, how
// its answer is printed, the retries of a delete whose answer was lost, and the failures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "testing/cli/pkg/cmdline/sandbox_run.h"

namespace vexa::cmdline {
namespace {

using Words = std::vector<std::string>;
using std::chrono::seconds;

// Counts matches that do not overlap, since each search resumes behind the last match: "aaa" holds
// "aa" once. The part must not be empty, because the search would then stay at the same position
// and not end.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// Gives the empty string for zero times.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The progress line that a delete in the default namespace prints before each attempt, so its
// count in the output is also the number of calls made.
const std::string kDeleting = "Deleting cluster [db1] in namespace [vexa] ...\n";

// Compares the whole body as text, so the order of the members and the defaults filled in for
// omitted flags are part of what is checked. The outcome of the run is not judged, only the
// request, so no cluster has to be created first.
TEST(OperationsRequests, EachOperationPostsItsRecord) {
  struct Case {
    Words words;
    std::string target;
    std::string body;
  };
  // The two large scale counts are the ends of the 32-bit range and must pass unchanged. An
  // omitted -o sends "yaml", while an explicitly empty one sends "YAML", so the two cases are kept
  // apart.
  const std::vector<Case> cases = {
      {{"delete", "cluster", "db1"},
       "/clusters/delete",
       R"({"Name":"db1","Namespace":"vexa","DeleteData":false})"},
      {{"delete", "cluster", "db1", "-d", "-n", "other"},
       "/clusters/delete",
       R"({"Name":"db1","Namespace":"other","DeleteData":true})"},
      {{"scale", "cluster", "db1", "-c", "3"},
       "/clusters/scale",
       R"({"Name":"db1","Namespace":"vexa","StandbyCount":3})"},
      {{"scale", "cluster", "db1", "-c", "2147483647"},
       "/clusters/scale",
       R"({"Name":"db1","Namespace":"vexa","StandbyCount":2147483647})"},
      {{"scale", "cluster", "db1", "-c", "-2147483648"},
       "/clusters/scale",
       R"({"Name":"db1","Namespace":"vexa","StandbyCount":-2147483648})"},
      {{"backup", "cluster", "db1"},
       "/clusters/backup",
       R"({"Name":"db1","Namespace":"vexa","Method":"krel","Schedule":"","CompressBackup":false,"NumBackupsToKeep":2})"},
      {{"backup", "cluster", "db1", "-m", "pgdump", "-s", "0 3 * * *", "-b", "5"},
       "/clusters/backup",
       R"({"Name":"db1","Namespace":"vexa","Method":"pgdump","Schedule":"0 3 * * *","CompressBackup":false,"NumBackupsToKeep":5})"},
      {{"restore", "cluster", "db1", "-i", "7"},
       "/clusters/restore",
       R"({"Name":"db1","Namespace":"vexa","RestoreFile":"","BackupId":"7","RestoreTimestamp":""})"},
      {{"restore", "cluster", "db1", "-i", "7", "-t", "2026-12-16 10:00:00"},
       "/clusters/restore",
       R"({"Name":"db1","Namespace":"vexa","RestoreFile":"","BackupId":"7","RestoreTimestamp":"2026-12-16 10:00:00"})"},
      {{"show", "cluster", "db1"},
       "/clusters/show",
       R"({"Name":"db1","Namespace":"vexa","OutputFormat":"yaml","GetCredentials":false,"SuppressLogs":false})"},
      {{"show", "cluster", "db1", "-o", ""},
       "/clusters/show",
       R"({"Name":"db1","Namespace":"vexa","OutputFormat":"YAML","GetCredentials":false,"SuppressLogs":false})"},
      {{"show", "cluster", "db1", "-o", "json"},
       "/clusters/show",
       R"({"Name":"db1","Namespace":"vexa","OutputFormat":"json","GetCredentials":false,"SuppressLogs":false})"},
      {{"show", "backups", "db1"}, "/backups/show", R"({"Name":"db1","Namespace":"vexa"})"},
  };
  SandboxRun sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // One sandbox serves all the cases, so the requests of the case before must go, or the count
    // of one below would fail.
    sandbox.server().clearReceived();
    const SandboxRun::Outcome outcome = sandbox.vexactl(c.words);
    const std::vector<sandbox::ReceivedRequest> received = sandbox.server().received();
    // Stops the test here when the count is wrong, because the lines below index the first
    // request.
    ASSERT_EQ(received.size(), 1u) << outcome.out << outcome.err;
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, c.target);
    EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(received[0].body, c.body);
  }
}

// The steps share one cluster and build on each other: show must see the scaled count, restore
// needs the id that backup printed, and the last show needs the delete before it. Moving a step
// changes what the later ones may expect.
TEST(OperationsAnswers, AClusterThroughItsOperations) {
  SandboxRun sandbox;
  sandbox.createCluster("db1");

  SandboxRun::Outcome outcome = sandbox.vexactl({"scale", "cluster", "db1", "-c", "2"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Cluster db1 scaled to 2 standbys\n");

  // Several result lines come out in order, one per line.
  outcome = sandbox.vexactl({"show", "cluster", "db1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(
      outcome.out.starts_with("kind: VexaCluster\napiVersion: vexa.example.com/v1\nmetadata:\n"
                              "  name: db1\n  namespace: vexa\n"))
      << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("status:\n  state: creating\n")) << outcome.out;
  // Shows that the scale above was kept by the apiserver and not merely acknowledged.
  EXPECT_NE(outcome.out.find("standbyCount: 2\n"), std::string::npos) << outcome.out;

  outcome = sandbox.vexactl({"backup", "cluster", "db1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The backup id is not known beforehand, so it is cut out from between the fixed texts. They
  // take 7 and 38 characters: an output of 50 characters would leave an id of 5.
  const std::string prefix = "Backup ", suffix = " of cluster db1 started (method krel)\n";
  ASSERT_TRUE(outcome.out.starts_with(prefix) && outcome.out.ends_with(suffix)) << outcome.out;
  const std::string id =
      outcome.out.substr(prefix.size(), outcome.out.size() - prefix.size() - suffix.size());

  outcome = sandbox.vexactl({"show", "backups", "db1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The id in the listing must be the one that the backup command printed.
  EXPECT_EQ(outcome.out, id + "  krel  now\n");

  outcome = sandbox.vexactl({"restore", "cluster", "db1", "-i", id});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Cluster db1 restored from backup " + id + "\n");

  outcome = sandbox.vexactl({"delete", "cluster", "db1", "-d"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDeleting + "Cluster db1 deleted\nData of cluster db1 deleted\n");

  // The apiserver's own refusal: its message after "Error: ".
  outcome = sandbox.vexactl({"show", "cluster", "db1"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "Error: cluster db1 not found in namespace vexa\n");
}

// Every cluster operation judges its answer the same way; delete writes its progress line first.
TEST(OperationsAnswers, EveryOperationJudgesItsAnswerAlike) {
  // The progress text is what the command prints before its answer is judged; it is empty for all
  // but delete.
  struct Command {
    Words words;
    std::string progress;
  };
  const std::vector<Command> commands = {
      {{"delete", "cluster", "db1"}, kDeleting}, {{"scale", "cluster", "db1", "-c", "1"}, ""},
      {{"backup", "cluster", "db1"}, ""},        {{"restore", "cluster", "db1", "-i", "7"}, ""},
      {{"show", "cluster", "db1"}, ""},          {{"show", "backups", "db1"}, ""},
  };
  struct Answer {
    int status;
    std::string body;
    std::string out;
    int exit;
  };
  // The HTTP status is judged first: a 401 fails even with an "ok" body, and so does a 204,
  // although it is a success code in HTTP. With a 200 the Code must be exactly "ok", so "OK" or a
  // missing Code prints Msg, even an empty one, and drops the results. Each result gets its own
  // line end, so an empty result is a blank line. Failures of the exchange have two spaces after
  // "Error:", refusals by the apiserver have one.
  const std::vector<Answer> answers = {
      {200, R"({"Code":"ok"})", "", 0},
      {200, R"({"Results":["one","two\nthree",""],"Code":"ok","Msg":"ignored"})", "one\ntwo\nthree\n\n", 0},
      {200, R"({"Results":["not shown"],"Code":"OK","Msg":"m"})", "Error: m\n", 2},
      {200, R"({"Results":["not shown"]})", "Error: \n", 2},
      {200, "", "Error:  EOF\n", 2},
      {401, R"({"Code":"ok"})", "Error:  Authentication Failed: 401\n\n", 2},
      {404, "", "Error:  Invalid Status Code: 404\n\n", 2},
      {500, R"({"Code":"error","Msg":"lost"})", "Error:  Invalid Status Code: 500\n\n", 2},
      {204, "", "Error:  Invalid Status Code: 204\n\n", 2},
  };
  SandboxRun sandbox;
  // Crosses 6 commands with 9 answers, so 54 runs must agree on output and exit status.
  for (const Command& command : commands) {
    for (const Answer& answer : answers) {
      SCOPED_TRACE(testing::PrintToString(command.words) + " answered " + std::to_string(answer.status) +
                   " " + answer.body);
      sandbox.server().clearReceived();
      // The answer is scripted for a single request, and has to be set again before each run.
      sandbox.server().answerNextWithStatus(1, answer.status, answer.body);
      const SandboxRun::Outcome outcome = sandbox.vexactl(command.words);
      EXPECT_EQ(outcome.out, command.progress + answer.out);
      EXPECT_EQ(outcome.status, answer.exit);
      // An answer, even a rejected one, is never retried.
      EXPECT_EQ(sandbox.server().received().size(), 1u);
      EXPECT_TRUE(outcome.pauses.empty());
    }
  }
}

// On a terminal an answer cannot rewrite the screen: its control characters are shown escaped. Anything else
// (a pipe, a file) gets the bytes the apiserver sent.
TEST(OperationsAnswers, ControlCharactersAreEscapedOnlyOnATerminal) {
  const std::string hostile = R"(ESC\u001b]0;title\u0007 BEL\u0007 CR\r NUL\u0000 CSI\u009b tab\t)";
  // The NUL is added as a single character because a string built from a literal would end at it.
  // U+009B is the two bytes c2 9b in UTF-8.
  const std::string raw = std::string("ESC\x1b]0;title\x07 BEL\x07 CR\r NUL") + '\0' + " CSI\xc2\x9b tab\t";
  const std::string escaped = R"(ESC\x1b]0;title\x07 BEL\x07 CR\x0d NUL\x00 CSI\u009b tab)"
                              "\t";
  struct Case {
    Words words;
    std::string body;
    std::string rawOut;
    std::string escapedOut;
  };
  const std::string client = "vexa-operator client version 1.0.2\n";
  const std::string creating = "Creating cluster [db1] in namespace [vexa] ...\n";
  // Covers the different ways apiserver text reaches the output: result lines, a refusal's
  // message, both again for create, and the version. The line ends that the program adds itself
  // stay real line ends on a terminal too.
  const Case cases[] = {
      {{"show", "cluster", "db1"},
       R"({"Results":[")" + hostile + R"(","plain"],"Code":"ok"})",
       raw + "\nplain\n",
       escaped + "\nplain\n"},
      {{"scale", "cluster", "db1", "-c", "2"},
       R"({"Code":"failed","Msg":")" + hostile + R"("})",
       "Error: " + raw + "\n",
       "Error: " + escaped + "\n"},
      {{"create", "cluster", "db1", "-f", "m.yaml"},
       R"({"Results":[")" + hostile + R"("],"Code":"ok"})",
       creating + raw + "\n",
       creating + escaped + "\n"},
      {{"create", "cluster", "db1", "-f", "m.yaml"},
       R"({"Code":"no","Msg":")" + hostile + R"("})",
       creating + "Error: " + raw + "\n",
       creating + "Error: " + escaped + "\n"},
      {{"version"},
       R"({"Version":")" + hostile + R"(","Code":"ok"})",
       client + "vexa-operator version " + raw + "\n",
       client + "vexa-operator version " + escaped + "\n"},
  };
  SandboxRun sandbox;
  // Both image and imageTag are needed: without either, loadManifestFile ends the create run
  // before a request is sent, and the scripted answer would be left for the next run.
  sandbox.write("m.yaml", "database:\n  image: i\n  imageTag: t\n");
  for (const Case& c : cases) {
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.words) + (terminal ? " on a terminal" : " on a pipe"));
      // Set before each run, since the same sandbox alternates between pipe and terminal.
      sandbox.outIsTerminal = terminal;
      sandbox.server().answerNextWithStatus(1, 200, c.body);
      const SandboxRun::Outcome outcome = sandbox.vexactl(c.words);
      EXPECT_EQ(outcome.out, terminal ? c.escapedOut : c.rawOut);
    }
  }
}

// A call without any answer is a failure like any other, for show as well: it does not claim that the cluster
// is missing.
TEST(OperationsAnswers, UnreachableApiserverIsTheTransportError) {
  // Delete is not listed because it retries a call without an answer and ends with its own timeout
  // text; the retry cases below cover it.
  const std::vector<std::pair<Words, std::string>> commands = {
      {{"scale", "cluster", "db1", "-c", "1"}, "/clusters/scale"},
      {{"backup", "cluster", "db1"}, "/clusters/backup"},
      {{"restore", "cluster", "db1", "-i", "7"}, "/clusters/restore"},
      {{"show", "cluster", "db1"}, "/clusters/show"},
      {{"show", "backups", "db1"}, "/backups/show"},
  };
  SandboxRun sandbox;
  sandbox.server().stopListening();
  for (const auto& [words, path] : commands) {
    SCOPED_TRACE(testing::PrintToString(words));
    const SandboxRun::Outcome outcome = sandbox.vexactl(words);
    EXPECT_EQ(outcome.status, 2);
    // Only the start is fixed, with two spaces after "Error:", because the reason behind the
    // address is the transport's own text.
    EXPECT_TRUE(outcome.out.starts_with("Error:  Post " + sandbox.server().baseUrl() + path + ": "))
        << outcome.out;
    // One line end in total means that the error is reported once, with nothing before or after
    // it.
    EXPECT_EQ(occurrences(outcome.out, "\n"), 1u) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("\n"));
    EXPECT_EQ(outcome.out.find("not found"), std::string::npos) << outcome.out;
    EXPECT_TRUE(outcome.pauses.empty());
  }
}

// Arguments that are refused locally. The exit status tells the kinds apart: 1 for wrong argument
// words, 255 for a value out of range.
TEST(OperationsRejected, NothingIsSent) {
  struct Case {
    Words words;
    std::string out;
    int status;
  };
  // Two names are refused with the same text as a missing one. The counts lie outside the 32-bit
  // range and would turn into plausible numbers if they were cut to it: 2147483648 to -2147483648,
  // -2147483649 to 2147483647, and 9223372036854775807 to -1.
  const std::vector<Case> cases = {
      {{"delete", "cluster", "db1", "db2"}, "Error: Missing cluster name.\n", 1},
      {{"scale", "cluster", "db1", "-c", "2147483648"}, "Error: Standby count out of range.\n", 255},
      {{"scale", "cluster", "db1", "-c", "-2147483649"}, "Error: Standby count out of range.\n", 255},
      {{"scale", "cluster", "db1", "-c", "9223372036854775807"}, "Error: Standby count out of range.\n", 255},
  };
  SandboxRun sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const SandboxRun::Outcome outcome = sandbox.vexactl(c.words);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.status, c.status);
    // The received requests are not cleared between the cases, so a request sent by one case also
    // fails those after it.
    EXPECT_TRUE(sandbox.server().received().empty());
  }
}

// Pins the retry rules of delete. Only a first call that gets no answer starts the retries, up to
// ten of them. The first retry follows at once, and each failed retry is followed by a pause of 60
// seconds, the last one included. A run answered at its fourth request has therefore paused twice,
// while one that is never answered makes 11 requests and 10 pauses.
TEST(OperationsDeleteRetry, LostAnswersAreRetriedOnFreshClients) {
  struct Case {
    std::string name;
    // Runs after the cluster was created, so the faults it scripts meet the delete and not the
    // create.
    std::function<void(SandboxRun&)> arrange;
    // Counts attempts, including those that a stopped server never receives.
    int requests;  // the first call and its retries
    int pauses;
    std::string result;  // after the progress lines
    int status;
  };
  const std::string deleted = "Cluster db1 deleted\n";
  const std::vector<Case> cases = {
      {"answered at once", [](SandboxRun&) {}, 1, 0, deleted, 0},
      {"first call dropped, first retry answered without a pause",
       [](SandboxRun& s) { s.server().dropNextConnections(1); }, 2, 0, deleted, 0},
      {"answered at the third retry",
       [](SandboxRun& s) {
         s.server().stopListening();
         // The count includes the pause being made. The first call and two retries fail, and the
         // server is back during the second pause, in time for the third retry. The hook keeps a
         // reference to the sandbox, which outlives the run.
         s.onPause = [&s](std::size_t count) {
           if (count == 2) {
             ASSERT_EQ(s.server().startListening(), std::nullopt);
           }
         };
       },
       4, 2, deleted, 0},
      {"dropped three times", [](SandboxRun& s) { s.server().dropNextConnections(3); }, 4, 2, deleted, 0},
      {"a 500 on the first call is final", [](SandboxRun& s) { s.server().answerNextWithStatus(1, 500); }, 1,
       0, "Error:  Invalid Status Code: 500\n\n", 2},
      {"an undecodable first answer is final",
       [](SandboxRun& s) { s.server().answerNextWithStatus(1, 200, ""); }, 1, 0, "Error:  EOF\n", 2},
      // The drop takes the first call, the 500 the first retry; the second retry is answered after one pause.
      {"a 500 on a retry is a failed attempt",
       [](SandboxRun& s) {
         s.server().dropNextConnections(1);
         s.server().answerNextWithStatus(1, 500);
       },
       3, 1, deleted, 0},
      // A retry that is answered ends the loop whatever the apiserver says.
      {"a refusal at a retry is judged, not retried",
       [](SandboxRun& s) {
         // The dropped connection uses up the first call, so the scripted refusal meets the first
         // retry. That makes two requests and no pause.
         s.server().dropNextConnections(1);
         s.server().answerNextWithStatus(1, 200, R"({"Code":"error","Msg":"busy"})");
       },
       2, 0, "Error: busy\n", 2},
      {"nothing ever answers", [](SandboxRun& s) { s.server().stopListening(); }, 11, 10,
       "Error:  Timed out waiting for cluster delete\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, because a stopped server, a pause hook or an unused scripted
    // answer would carry over into the next one.
    SandboxRun sandbox;
    sandbox.createCluster("db1");
    c.arrange(sandbox);
    // The debug flag brings out the client setup lines on standard error that are counted below.
    const SandboxRun::Outcome outcome = sandbox.vexactl({"delete", "cluster", "db1", "--debug"});
    // The progress line is repeated for each attempt: four requests print it four times before the
    // result.
    EXPECT_EQ(outcome.out, repeated(kDeleting, c.requests) + c.result);
    EXPECT_EQ(outcome.status, c.status);
    // Builds as many entries of 60 seconds as the case has pauses, so both their number and their
    // length are compared.
    EXPECT_EQ(outcome.pauses, std::vector<seconds>(c.pauses, seconds(60)));
    // One client from the settings for the first call, then a new one for every retry.
    EXPECT_EQ(occurrences(outcome.err, "setting up httpclient with TLS"),
              static_cast<std::size_t>(c.requests))
        << outcome.err;
    // Refused connections never reach the sandbox; every request that did is the same delete.
    for (const sandbox::ReceivedRequest& request : sandbox.server().received()) {
      EXPECT_EQ(request.target, "/clusters/delete");
      EXPECT_EQ(request.body, R"({"Name":"db1","Namespace":"vexa","DeleteData":false})");
    }
  }
}

// On a terminal each pause of the retries counts down the seconds to the next attempt, on standard error, and
// is erased before the next progress line; the tenth pause has no attempt after it and says so.
TEST(OperationsDeleteRetry, PausesCountDownOnATerminal) {
  // With nothing listening, the run goes through all its attempts and thus shows each form of the
  // countdown.
  SandboxRun sandbox;
  sandbox.server().stopListening();
  sandbox.onTerminal = true;
  const SandboxRun::Outcome outcome = sandbox.vexactl({"delete", "cluster", "db1"});
  EXPECT_EQ(outcome.status, 2);
  // On a terminal a pause is made in steps of one second: 10 pauses of 60 steps are 600 entries,
  // where the run without a terminal has 10 entries of 60 seconds.
  EXPECT_EQ(outcome.pauses, std::vector<seconds>(600, seconds(1)));
  // Read as the whole screen: the countdown and the progress lines are looked for in the same
  // text, because their order matters.
  const std::string& screen = outcome.out;
  // Starts at 2 because attempt 1, the first retry, follows the first call without a pause. The
  // numbers count the retries and leave out the first call.
  for (int attempt = 2; attempt <= 10; ++attempt) {
    const std::string next = "next attempt " + std::to_string(attempt) + " of 10 in ";
    SCOPED_TRACE(next);
    EXPECT_EQ(occurrences(screen, "\r" + next), 60u);
    // The last second, its erasure, then the progress line of that attempt.
    EXPECT_NE(screen.find("\r" + next + "1 s\r" + std::string(next.size() + 3, ' ') + "\r" + kDeleting),
              std::string::npos);
  }
  const std::string last = "no attempt left, giving up in ";
  EXPECT_EQ(occurrences(screen, "\r" + last), 60u);
  // Even the last countdown is erased, so that the timeout error starts on an empty line.
  EXPECT_TRUE(screen.ends_with("\r" + last + "1 s\r" + std::string(last.size() + 3, ' ') +
                               "\rError:  Timed out waiting for cluster delete\n"));
  // The first call and ten retries.
  EXPECT_EQ(occurrences(screen, kDeleting), 11u);
}

// The client's own version is printed once an answer has been decoded, whatever its verdict, but
// not when the exchange itself fails.
TEST(OperationsVersion, FourOutcomes) {
  SandboxRun sandbox;
  const std::string client = "vexa-operator client version 1.0.2\n";

  SandboxRun::Outcome outcome = sandbox.vexactl({"version"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Without a scripted answer the sandbox reports its own version; the next step scripts another
  // number to show that this line comes from the answer and is not the client's version repeated.
  EXPECT_EQ(outcome.out, client + "vexa-operator version 1.0.2\n");

  sandbox.server().answerNextWithStatus(1, 200, R"({"Version":"1.2.3","Code":"ok"})");
  outcome = sandbox.vexactl({"version"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, client + "vexa-operator version 1.2.3\n");

  // The apiserver's verdict comes after the client's own version.
  sandbox.server().answerNextWithStatus(1, 200, R"({"Version":"1.2.3","Code":"OK","Msg":"operator down"})");
  outcome = sandbox.vexactl({"version"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, client + "Error: operator down\n");

  // An answer that does not decode: the exchange's own "Error: " line, then the operation's, alike.
  sandbox.server().answerNextWithStatus(1, 200, "not json");
  outcome = sandbox.vexactl({"version"});
  EXPECT_EQ(outcome.status, 2);
  const std::size_t firstEnd = outcome.out.find('\n');
  // Guards the cut below, which needs the position of a line end.
  ASSERT_NE(firstEnd, std::string::npos) << outcome.out;
  const std::string first = outcome.out.substr(0, firstEnd + 1);
  // "Error: " and the line end make 8 characters, so a longer line has some reason in it.
  EXPECT_TRUE(first.starts_with("Error: ") && first.size() > 8) << outcome.out;
  EXPECT_EQ(outcome.out, first + first);
  // The reader takes the n of "not json" for the start of null and stops at the o.
  EXPECT_EQ(first, "Error: invalid character 'o' in literal null (expecting 'u')\n");

  // Nothing answers: only the transport's error, with a single space, and no client version.
  sandbox.server().stopListening();
  outcome = sandbox.vexactl({"version"});
  EXPECT_EQ(outcome.status, 2);
  // The version is fetched with GET, unlike the cluster operations, which post a record.
  EXPECT_TRUE(outcome.out.starts_with("Error: Get " + sandbox.server().baseUrl() + "/version: "))
      << outcome.out;
  EXPECT_EQ(occurrences(outcome.out, "\n"), 1u) << outcome.out;
}

}  // namespace
}  // namespace vexa::cmdline
