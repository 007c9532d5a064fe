// The run handlers seen through a whole run: argument checks, their messages and statuses, and the hand-over
// to the operations with the parsed option values.

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/pkg/cmdline/options.h"
#include "testing/cli/pkg/cmdline/recording_operations.h"
#include "cli/pkg/cmdline/run.h"
#include "platform/log/logger.h"
#include "testing/platform/system/fake_environment.h"

namespace vexa::cmdline {
namespace {

using Words = std::vector<std::string>;

// Wraps without escaping; the quotes keep an empty value visible in an expected line, as in
// tag="".
std::string quoted(const std::string& text) { return "\"" + text + "\""; }
std::string yesNo(bool value) { return value ? "true" : "false"; }

// Turns the recorded variant into text by picking a branch for the type it holds. A call recorded
// with none of the listed types adds nothing, which is why a version run reads just "showVersion
// []".
std::string describeOptions(const RecordingOperations::RecordedOptions& recorded) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        // The choice has to be made at compile time: the lambda is instantiated once per
        // alternative, and a plain if would demand manifestFilePath of every option type. The text
        // starts with a space because describe() appends it straight after the closing bracket.
        if constexpr (std::is_same_v<T, CreateOptions>) {
          return " file=" + quoted(o.manifestFilePath) + " image=" + quoted(o.KVRImage) +
                 " tag=" + quoted(o.KVRImageTag) + " standbys=" + std::to_string(o.InputStandbyCount) +
                 " restore=" + yesNo(o.RestoreData) + " pgrestore=" + yesNo(o.UsePgRestore) +
                 " backupFile=" + quoted(o.FromBackupFile);
        } else if constexpr (std::is_same_v<T, DeleteOptions>) {
          return " deleteData=" + yesNo(o.DeleteData);
        } else if constexpr (std::is_same_v<T, ScaleOptions>) {
          return " standbys=" + std::to_string(o.DesiredStandbyCount);
        } else if constexpr (std::is_same_v<T, BackupOptions>) {
          return " method=" + quoted(o.BackupMethod) + " schedule=" + quoted(o.BackupSchedule) +
                 " keep=" + std::to_string(o.NumBackupsToKeep);
        } else if constexpr (std::is_same_v<T, RestoreOptions>) {
          return " id=" + quoted(o.BackupId) + " timestamp=" + quoted(o.RestoreTimestamp);
        } else if constexpr (std::is_same_v<T, ShowOptions>) {
          return " output=" + quoted(o.OutputFormat);
        } else {
          return "";
        }
      },
      recorded);
}

// One line per call: the operation, its words and the option values it was handed.
std::string describe(const RecordingOperations::Call& call) {
  // For the words a and b with DeleteData false the result is deleteCluster ["a","b"]
  // deleteData=false. The expected lines in the hand-over cases are compared with this text
  // character by character, so a change of format here means changing them too.
  std::string text = call.operation + " [";
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    if (i > 0) text += ",";
    text += quoted(call.arguments[i]);
  }
  return text + "]" + describeOptions(call.options);
}

// Builds the trace label for a failing case. An empty text marks the first word reliably, since a
// quoted word has at least its two quotes, even when the word itself is empty.
std::string joined(const Words& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + quoted(word);
  return text;
}

// One run of vexactl against fakes; a fresh one per case so no option value leaks between runs.
struct Harness {
  // Has to stay above environment: members are initialized in declaration order, and environment
  // is obtained from this fake.
  system::FakeEnvironment fake;
  system::Environment environment = fake.environment();
  RecordingOperations operations;

  // The stand-in for the configuration hook.
  std::optional<int> hookStatus;
  // Counts hook runs, so a test can tell a hook that was skipped or repeated from one that ran
  // once.
  int hookCalls = 0;
  // A copy of the global options as the hook saw them, kept for checks after the run has ended.
  GlobalOptions globalsAtHook;
  // Standard output as it stood when the hook ran; if it is empty, nothing was printed ahead of
  // the hook.
  std::string outAtHook;

  // The call inside needs its namespace, as a bare run would find this member instead. The hook
  // lambda notes what it sees in the harness before it answers, so the fields are filled even when
  // hookStatus ends the run.
  int run(const Words& words) {
    return cmdline::run(words, environment, operations, [this](GlobalOptions& options, log::Logger& logger) {
      ++hookCalls;
      globalsAtHook = options;
      outAtHook = fake.out.str();
      // As the real hook does.
      if (options.DebugFlag) logger.setLevel(log::Level::Debug);
      // Empty by default, which lets the run go on to the handler; a value ends the run with that
      // status.
      return hookStatus;
    });
  }

  // Renders the calls in the order they were made, so one comparison checks the operations, their
  // order, their words and their options.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    for (const auto& call : operations.calls) lines.push_back(describe(call));
    return lines;
  }
};

// A command line and the message it must produce; the line is stored without its newline, which
// the test appends.
struct Rejection {
  Words words;
  std::string line;
};

// Rejections come from the handlers, after parsing and after the hook, and must leave the
// operations untouched.
TEST(HandlerChecks, RejectedArgumentsPrintOneLineAndFailWithoutRunningAnOperation) {
  // Cases with two mistakes pin down the order of the checks: backup cluster -m bogus lacks a name
  // and has a bad method, and the name is reported. Matching is exact, so "Cluster", "PGDUMP" and
  // " krel" with its leading space are refused. For scale, -1 counts as no count given, and -0x1
  // parses to the same value. Words after "--" are not looked up as subcommands, so there the
  // verb's own check sees them.
  const std::vector<Rejection> cases = {
      // Verbs whose first word names no resource.
      {{"backup"}, "Error: Missing resource type."},
      {{"backup", "db1"}, "Error: Missing resource type."},
      {{"delete"}, "Error: Missing resource type."},
      {{"delete", "x"}, "Error: Missing resource type."},
      {{"restore"}, "Error: Missing resource type."},
      {{"restore", "x"}, "Error: Missing resource type."},
      {{"scale"}, "Error: Missing resource type."},
      {{"scale", "x"}, "Error: Missing resource type."},
      {{"create"}, "Error: Missing resource type."},
      {{"create", "foo"}, "Error: Missing resource type."},
      {{"show"}, "Error: Missing component type."},
      {{"show", "x"}, "Error: Missing component type."},
      {{"show", "--", "Cluster"}, "Error: Missing component type."},
      {{"backup", "--", "backups"}, "Error: Missing resource type."},
      // backup cluster
      {{"backup", "cluster"}, "Error: Missing cluster name."},
      {{"backup", "cluster", "-m", "bogus"}, "Error: Missing cluster name."},
      {{"backup", "cluster", "db1", "-m", "PGDUMP"}, "Error: Invalid backup method."},
      {{"backup", "cluster", "db1", "--method=Krel"}, "Error: Invalid backup method."},
      {{"backup", "cluster", "db1", "-m", " krel"}, "Error: Invalid backup method."},
      // create cluster: name, then manifest, then the restore options
      {{"create", "cluster"}, "Error: Missing cluster name."},
      {{"create", "cluster", "-f", "m.yaml", "-r", "-g"}, "Error: Missing cluster name."},
      {{"create", "cluster", "db1", "db2", "-f", "m.yaml"}, "Error: Missing cluster name."},
      {{"create", "cluster", "db1"}, "Error: Missing manifest file."},
      {{"create", "cluster", "db1", "-f", ""}, "Error: Missing manifest file."},
      {{"create", "cluster", "db1", "-r", "-g"}, "Error: Missing manifest file."},
      {{"create", "cluster", "db1", "-f", "m.yaml", "-r", "-g"}, "Error: Incompatible options."},
      {{"create", "cluster", "db1", "-f", "m.yaml", "-rg"}, "Error: Incompatible options."},
      {{"create", "cluster", "db1", "-f", "m.yaml", "-r", "-b", "dump.sql"}, "Error: Incompatible options."},
      {{"create", "cluster", "db1", "-f", "m.yaml", "-g", "-b", "dump.sql"}, "Error: Incompatible options."},
      {{"create", "cluster", "db1", "-f", "m.yaml", "-rg", "-b", "dump.sql"}, "Error: Incompatible options."},
      // delete cluster
      {{"delete", "cluster"}, "Error: Missing cluster name."},
      {{"delete", "cluster", "-d"}, "Error: Missing cluster name."},
      // restore cluster
      {{"restore", "cluster"}, "Error: Missing cluster name."},
      {{"restore", "cluster", "-i", "42"}, "Error: Missing cluster name."},
      {{"restore", "cluster", "db1", "-t", "2019-01-01"}, "Error: Missing backup id."},
      {{"restore", "cluster", "db1", "-i", ""}, "Error: Missing backup id."},
      // scale cluster
      {{"scale", "cluster"}, "Error: Missing cluster name."},
      {{"scale", "cluster", "-c", "3"}, "Error: Missing cluster name."},
      {{"scale", "cluster", "db1"}, "Error: Standby count not provided."},
      {{"scale", "cluster", "db1", "-c", "-1"}, "Error: Standby count not provided."},
      {{"scale", "cluster", "db1", "-c", "-0x1"}, "Error: Standby count not provided."},
      // show
      {{"show", "cluster"}, "Error: Missing cluster name."},
      {{"show", "cluster", "-o", "json"}, "Error: Missing cluster name."},
      {{"show", "backups"}, "Error: Missing cluster name."},
      // placeholders; ls has no final period
      {{"df"}, "Error: Missing cluster name."},
      {{"ls"}, "Error: Missing cluster name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    Harness h;
    // The status is spelled as a number, so changing the value of kExitRunFailed makes this test
    // fail.
    EXPECT_EQ(h.run(c.words), 1);
    // Rejection messages belong on standard output; the error stream must stay empty.
    EXPECT_EQ(h.fake.out.str(), c.line + "\n");
    EXPECT_EQ(h.fake.err.str(), "");
    // The hook has already run by the time a handler looks at its arguments, so even a rejected
    // command counts one hook call.
    EXPECT_EQ(h.hookCalls, 1);
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
  }
}

// After "--" the word cluster is a plain argument and no longer selects the subcommand. The verb's
// own handler runs, finds a resource it knows and ends with success, without output or an
// operation.
TEST(HandlerChecks, VerbAcceptsItsResourceWordAfterDoubleDashAndDoesNothing) {
  // The last case adds a name after the resource word; it still does not reach backupCluster.
  const std::vector<Words> cases = {
      {"backup", "--", "cluster"}, {"delete", "--", "cluster"},        {"restore", "--", "cluster"},
      {"scale", "--", "cluster"},  {"create", "--", "cluster"},        {"show", "--", "cluster"},
      {"show", "--", "backups"},   {"backup", "--", "cluster", "db1"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(joined(words));
    Harness h;
    EXPECT_EQ(h.run(words), 0);
    EXPECT_EQ(h.fake.out.str(), "");
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
  }
}

// One name is enough and further words are ignored. In the last case "--" makes "-x" an argument,
// so it passes as a name instead of being parsed as a flag.
TEST(HandlerChecks, PlaceholdersAnswerOnceANameIsGiven) {
  const std::vector<Words> cases = {{"df", "db1"}, {"ls", "db1"}, {"df", "db1", "db2"}, {"ls", "--", "-x"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(joined(words));
    Harness h;
    EXPECT_EQ(h.run(words), 0);
    EXPECT_EQ(h.fake.out.str(), "TO BE IMPLEMENTED\n");
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
  }
}

// A command line and the rendered calls it must lead to, in order; create cluster needs two
// entries, since it reads the manifest first.
struct HandOver {
  Words words;
  std::vector<std::string> calls;
};

// Shared by both calls of a plain create. It starts with a space because it is appended directly
// after the bracket that closes the word list.
const std::string kCreateDefaults =
    R"( file="m.yaml" image="" tag="" standbys=0 restore=false pgrestore=false backupFile="")";

// Follows option values from the command line into the recorded calls, defaults included: backup
// falls back to krel and keeps 2, show cluster to yaml.
TEST(HandlerHandOver, PassesWordsAndOptionValuesToTheOperation) {
  // Numbers follow their prefix: 0x10 arrives as 16 and 010, read as octal, as 8. A repeated flag
  // keeps its last value, so -c 3 -c 5 gives 5. A bool flag takes a value only after an equals
  // sign: in --delete-data false db1 the flag becomes true and "false" turns into the first name.
  // An empty backup method is passed on, unlike an unknown one. The version command drops its
  // extra word.
  const std::vector<HandOver> cases = {
      // backup cluster
      {{"backup", "cluster", "db1"}, {R"(backupCluster ["db1"] method="krel" schedule="" keep=2)"}},
      {{"backup", "cluster", "db1", "extra", "-m", "pgdump", "-s", "0 0 * * *", "-b", "0x10"},
       {R"(backupCluster ["db1","extra"] method="pgdump" schedule="0 0 * * *" keep=16)"}},
      {{"backup", "cluster", "db1", "-m", ""}, {R"(backupCluster ["db1"] method="" schedule="" keep=2)"}},
      {{"backup", "cluster", "--num-backups-to-keep=010", "db1", "--method", "krel"},
       {R"(backupCluster ["db1"] method="krel" schedule="" keep=8)"}},
      // create cluster: the manifest is read first, then the cluster created
      {{"create", "cluster", "db1", "-f", "m.yaml"},
       {"loadManifestFile []" + kCreateDefaults, R"(createCluster ["db1"])" + kCreateDefaults}},
      {{"create", "cluster", "db1", "-f", "m.yaml", "-i", "img", "-t", "1.2", "-c", "3", "-r"},
       {R"(loadManifestFile [] file="m.yaml" image="img" tag="1.2" standbys=3 restore=true pgrestore=false)"
        R"( backupFile="")",
        R"(createCluster ["db1"] file="m.yaml" image="img" tag="1.2" standbys=3 restore=true pgrestore=false)"
        R"( backupFile="")"}},
      {{"create", "cluster", "--manifest-file=m.yaml", "-g", "db1"},
       {R"(loadManifestFile [] file="m.yaml" image="" tag="" standbys=0 restore=false pgrestore=true)"
        R"( backupFile="")",
        R"(createCluster ["db1"] file="m.yaml" image="" tag="" standbys=0 restore=false pgrestore=true)"
        R"( backupFile="")"}},
      {{"create", "cluster", "db1", "-fm.yaml", "-b", "dump.sql"},
       {R"(loadManifestFile [] file="m.yaml" image="" tag="" standbys=0 restore=false pgrestore=false)"
        R"( backupFile="dump.sql")",
        R"(createCluster ["db1"] file="m.yaml" image="" tag="" standbys=0 restore=false pgrestore=false)"
        R"( backupFile="dump.sql")"}},
      // delete cluster: more than one word is the operation's business
      {{"delete", "cluster", "db1"}, {R"(deleteCluster ["db1"] deleteData=false)"}},
      {{"delete", "cluster", "db1", "-d"}, {R"(deleteCluster ["db1"] deleteData=true)"}},
      {{"delete", "cluster", "--delete-data", "false", "db1"},
       {R"(deleteCluster ["false","db1"] deleteData=true)"}},
      {{"delete", "cluster", "--delete-data=false", "db1"}, {R"(deleteCluster ["db1"] deleteData=false)"}},
      {{"delete", "cluster", "a", "b"}, {R"(deleteCluster ["a","b"] deleteData=false)"}},
      // restore cluster
      {{"restore", "cluster", "db1", "-i", "42"}, {R"(restoreCluster ["db1"] id="42" timestamp="")"}},
      {{"restore", "cluster", "db1", "-i", "42", "-t", "2019-01-01"},
       {R"(restoreCluster ["db1"] id="42" timestamp="2019-01-01")"}},
      // scale cluster: any count but -1 goes through
      {{"scale", "cluster", "db1", "-c", "0"}, {R"(scaleCluster ["db1"] standbys=0)"}},
      {{"scale", "cluster", "db1", "-c", "0x10"}, {R"(scaleCluster ["db1"] standbys=16)"}},
      {{"scale", "cluster", "db1", "-c", "-2"}, {R"(scaleCluster ["db1"] standbys=-2)"}},
      {{"scale", "cluster", "db1", "-c", "3", "-c", "5"}, {R"(scaleCluster ["db1"] standbys=5)"}},
      // show
      {{"show", "cluster", "db1"}, {R"(showCluster ["db1"] output="yaml")"}},
      {{"show", "cluster", "db1", "db2", "-o", "json"}, {R"(showCluster ["db1","db2"] output="json")"}},
      {{"show", "backups", "db1"}, {R"(showBackups ["db1"])"}},
      // version
      {{"version"}, {"showVersion []"}},
      {{"version", "extra"}, {"showVersion []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    Harness h;
    // None of the exit status constants is 7, so seeing it again proves the operation's answer was
    // passed through. The manifest step answers with its own manifestStatus, so create still gets
    // as far as createCluster.
    h.operations.status = 7;
    EXPECT_EQ(h.run(c.words), 7) << "the operation's status is the run's status";
    // Compares the whole list, so a missing, additional or reordered call fails as well as a wrong
    // value.
    EXPECT_EQ(h.calls(), c.calls);
    EXPECT_EQ(h.fake.out.str(), "");
    EXPECT_EQ(h.hookCalls, 1);
  }
}

// A failed manifest read must stop create cluster before anything is created.
TEST(HandlerHandOver, ManifestStatusEndsTheRunBeforeTheClusterIsCreated) {
  Harness h;
  // The two statuses differ on purpose: 255 can only come from the manifest step, while a run that
  // went on to createCluster would end in 0.
  h.operations.manifestStatus = 255;
  h.operations.status = 0;
  EXPECT_EQ(h.run({"create", "cluster", "db1", "-f", "m.yaml"}), 255);
  // An assertion that stops the test, because the next line reads the first element and must not
  // do so on an empty list.
  ASSERT_EQ(h.operations.calls.size(), 1u);
  EXPECT_EQ(h.operations.calls[0].operation, "loadManifestFile");
}

// An allocation failure inside an operation passes through the handler and is turned into a status
// and a message by the run itself.
TEST(HandlerHandOver, RunningOutOfMemoryEndsTheRunWithOneLine) {
  Harness h;
  // Throwing from the manifest step simulates the shortage without using up real memory.
  h.operations.onLoadManifest = [](CreateOptions&) { throw std::bad_alloc(); };
  EXPECT_EQ(h.run({"create", "cluster", "db1", "-f", "m.yaml"}), 1);
  // Goes to the error stream, unlike the handlers' rejection messages, which are printed on
  // standard output.
  EXPECT_EQ(h.fake.err.str(), "vexactl: out of memory\n");
  EXPECT_EQ(h.fake.out.str(), "");
}

// Both steps of create cluster have to work on the same options object. If the handler gave the
// manifest reader a copy, the values it fills in would be lost before createCluster.
TEST(HandlerHandOver, CreateSeesWhatTheManifestReaderWroteIntoTheOptions) {
  Harness h;
  // Runs after flag parsing, so it writes over whatever the command line left in these two fields.
  h.operations.onLoadManifest = [](CreateOptions& options) {
    options.KVRImage = "from-manifest";
    options.InputStandbyCount = 2;
  };
  EXPECT_EQ(h.run({"create", "cluster", "db1", "-f", "m.yaml"}), 0);
  // Stops the test if the second call is absent, since it is indexed right below.
  ASSERT_EQ(h.operations.calls.size(), 2u);
  // Image and standbys carry the manifest's values, while the file path from the flag and the
  // untouched defaults are still there.
  EXPECT_EQ(describe(h.operations.calls[1]),
            R"(createCluster ["db1"] file="m.yaml" image="from-manifest" tag="" standbys=2 restore=false)"
            R"( pgrestore=false backupFile="")");
}

// The global flags are accepted on either side of the command words, and the hook gets them
// already parsed.
TEST(HandlerHandOver, InheritedFlagsReachTheHookFromBeforeOrAfterTheCommandWords) {
  {
    Harness h;
    EXPECT_EQ(h.run({"-n", "prod", "show", "cluster", "db1"}), 0);
    EXPECT_EQ(h.globalsAtHook.Namespace, "prod");
    // The value prod was consumed by -n and does not turn up among the words of the operation.
    EXPECT_EQ(h.calls(), std::vector<std::string>{R"(showCluster ["db1"] output="yaml")"});
  }
  {
    Harness h;
    // Each flag gets a value of its own, so two flags bound to each other's fields would be
    // noticed.
    EXPECT_EQ(h.run({"version", "--namespace", "ns", "--apiserver-url", "https://api:8443",
                     "--apiserver-ca-cert", "ca.pem", "--apiserver-client-key", "key.pem",
                     "--apiserver-client-cert", "cert.pem", "--debug"}),
              0);
    const GlobalOptions& g = h.globalsAtHook;
    EXPECT_EQ(g.Namespace, "ns");
    EXPECT_EQ(g.APIServerURL, "https://api:8443");
    EXPECT_EQ(g.APIServerCaCert, "ca.pem");
    EXPECT_EQ(g.APIServerClientKey, "key.pem");
    EXPECT_EQ(g.APIServerClientCert, "cert.pem");
    EXPECT_TRUE(g.DebugFlag);
  }
  {
    Harness h;
    EXPECT_EQ(h.run({"version"}), 0);
    const GlobalOptions& g = h.globalsAtHook;
    // The joined text is empty only if all five strings are, so one check covers the defaults.
    EXPECT_EQ(g.Namespace + g.APIServerURL + g.APIServerCaCert + g.APIServerClientKey + g.APIServerClientCert,
              "");
    EXPECT_FALSE(g.DebugFlag);
  }
}

// A status from the hook replaces whatever the handler would have done, including its argument
// checks.
TEST(HandlerHook, RunsBeforeTheHandlerAndItsStatusEndsTheRun) {
  // The mix covers the ways a handler can end: backup and scale would be rejected with 1, create
  // and version would reach an operation, and df would print its line. With the hook's status none
  // of this may show.
  const std::vector<Words> cases = {
      {"backup"},    {"scale", "cluster", "db1"}, {"create", "cluster", "db1", "-f", "m.yaml"}, {"version"},
      {"df", "db1"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(joined(words));
    Harness h;
    h.hookStatus = 255;
    EXPECT_EQ(h.run(words), 255);
    EXPECT_EQ(h.hookCalls, 1);
    // Shows that nothing had been printed when the hook was entered; the next check shows that
    // nothing followed it either.
    EXPECT_EQ(h.outAtHook, "");
    EXPECT_EQ(h.fake.out.str(), "");
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
  }
}

// Builds its own environment instead of using Harness, whose separate streams could not show which
// line came first.
TEST(HandlerDebug, CreateLogsItsCallBeforeRejectingTheMissingResource) {
  // One stream for both, so the order of the log line and the message shows.
  system::FakeEnvironment fake;
  std::ostringstream both;
  // The members refer to both and fake, so these two must be declared earlier and outlive the run.
  // The clock comes from the fake because the expected log line contains an exact time.
  system::Environment environment{
      .out = both,
      .err = both,
      .variable = [](std::string_view) { return std::string(); },
      .workingDirectory = [&fake] { return fake.workingDirectory; },
      .errIsTerminal = [] { return false; },
      .outIsTerminal = [] { return false; },
      .clock = fake.clock,
      .sleeper = fake.sleeper,
  };
  RecordingOperations operations;
  // Raises the level before the handler starts; without that the debug line would not be expected.
  // The empty result lets the run continue to the handler.
  const auto hook = [](GlobalOptions& options, log::Logger& logger) -> std::optional<int> {
    if (options.DebugFlag) logger.setLevel(log::Level::Debug);
    return std::nullopt;
  };

  EXPECT_EQ(run({"--debug", "create"}, environment, operations, hook), 1);
  // The log line comes first because the create handler logs its call before it checks for a
  // resource word; swapping the two steps would break this comparison.
  EXPECT_EQ(both.str(),
            "time=\"2026-12-16T00:00:00Z\" level=debug msg=\"create called\"\n"
            "Error: Missing resource type.\n");
}

}  // namespace
}  // namespace vexa::cmdline
