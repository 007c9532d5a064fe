/*
 * Drives the engine through a router in the same process: requests are written as JSON, handed to
 * handle() and the answers read back, so decoding, handlers and message texts are checked
 * together. One fixture has a clock that stands still and no settle time, which makes ids exact
 * and ends a creation after one look. The other moves its clock by hand, lets changes take three
 * seconds and collects each state that is persisted. Two tests use no endpoint at all and check
 * that resources survive being written as YAML and read back.
 */
#include "sandbox/engine/memory_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "operator/pkg/util/util.h"
#include "platform/codec/json.h"
#include "platform/codec/yaml.h"
#include "sandbox/http/router.h"
#include "platform/codec/yaml_writer.h"

namespace vexa::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

// The endpoints as the server joins them: a router over a memory engine.
struct EndpointOptions {
  std::string version = "1.0.2";
  std::string credentialPassphrase{};
  LogSink log{};
  // Left empty, the engine takes the system clock, and ids and timestamps are no longer
  // predictable.
  std::function<std::chrono::system_clock::time_point()> now{};
  CredentialFault credentialFault{};
  // Absent and zero differ: absent leaves a new cluster "creating" until it is shown, zero ends
  // that state within the create request itself.
  std::optional<std::chrono::milliseconds> settle{};
  // Left empty, nothing is written and no change can be refused for lack of storage.
  PersistState persist{};
};

// Requests go through the router, while resource, saveState and loadState reach past it to the
// engine and give what is stored, passwords included.
class Endpoints {
 public:
  explicit Endpoints(EndpointOptions options = {})
      : engine_(MemoryEngineOptions{.credentialPassphrase = options.credentialPassphrase,
                                    .now = options.now,
                                    .credentialFault = options.credentialFault,
                                    .settle = options.settle,
                                    .persist = options.persist}),
        router_(engine_, RouterOptions{.version = options.version, .log = options.log}) {}

  ApiAnswer handle(std::string_view method, std::string_view target, std::string_view body) {
    return router_.handle(method, target, body);
  }
  // Does not count as a look, so a test can read the state without ending a creation.
  std::optional<kvr::v1::VexaCluster> resource(const std::string& namespaceName, const std::string& name) {
    return engine_.resource(namespaceName, name);
  }
  std::string saveState() { return engine_.saveState(); }
  std::optional<std::string> loadState(std::string_view json) { return engine_.loadState(json); }

 private:
  // Declared before the router, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  MemoryEngine engine_;
  Router router_;
};

// Ends every line with a line feed, the last one too, which turns the lines of an answer back into
// a document for the YAML reader.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The smallest request used here that create accepts; tests blank or add single members to get the
// case they need.
msgs::CreateClusterRequest createRequest(std::string name = "db1", std::string namespaceName = "vexa") {
  msgs::CreateClusterRequest request{.Name = std::move(name), .Namespace = std::move(namespaceName)};
  request.Spec.Database.Image = "vexa/server";
  request.Spec.Database.ImageTag = "10.10";
  request.Spec.Database.StandbyCount = 2;
  return request;
}

// With no settle time set, scale, delete and restore are done at once and nothing is ever busy.
// Each test gets its own fixture and so starts with an empty store and counters at zero.
class ApiserverTest : public ::testing::Test {
 protected:
  ApiserverTest()
      : api_(EndpointOptions{
            .version = "9.8.7",
            .credentialPassphrase = "pass",
            .log = [this](std::string_view line) { log_.emplace_back(line); },
            // 2026-12-16 12:00:00 UTC
            .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797422400)); },
            .credentialFault = {}}) {}

  // Posts the request and reads the answer, which must be a 200 with a ClusterResponse.
  template <class Request>
  msgs::ClusterResponse post(std::string_view target, const Request& request) {
    // A refusal by the engine also arrives with status 200, so callers still have to check
    // Status.Code.
    const ApiAnswer answer = api_.handle("POST", target, codec::writeJson(request));
    EXPECT_EQ(answer.status, 200) << answer.body;
    msgs::ClusterResponse response;
    EXPECT_EQ(codec::readJson(answer.body, response), std::nullopt) << answer.body;
    return response;
  }

  // Each successful call is a look that ends a "creating", so the order of calls matters to tests
  // that check the state.
  msgs::ClusterResponse show(std::string format, bool credentials = false, std::string name = "db1") {
    return post("/clusters/show",
                msgs::ShowClusterRequest{.RequestHeader = {.Name = name, .Namespace = "vexa"},
                                         .OutputFormat = format,
                                         .GetCredentials = credentials});
  }

  // The cluster resource as show gives it, read back from its JSON or YAML form.
  kvr::v1::VexaCluster described(std::string format = "json", std::string name = "db1") {
    // Goes through show and so moves a new cluster on to "running"; the resource returned is the
    // one from before that step.
    const msgs::ClusterResponse response = show(format, false, name);
    kvr::v1::VexaCluster resource;
    EXPECT_EQ(response.Status.Code, "ok") << response.Status.Msg;
    if (!response.Results) {
      // Recorded with ADD_FAILURE because the ASSERT macros return without a value and cannot be
      // used in a function that returns one.
      ADD_FAILURE() << "show gave no lines";
    } else if (format != "json") {
      // Any format but the exact text "json" is read as YAML, which lets a test pass "YAML".
      EXPECT_EQ(codec::readYaml(joinLines(*response.Results), resource), std::nullopt);
    } else if (response.Results->size() == 1) {
      EXPECT_EQ(codec::readJson(response.Results->front(), resource), std::nullopt);
    } else {
      ADD_FAILURE() << "show json should give one line";
    }
    return resource;
  }

  // An empty schedule asks for a backup now; the default of 2 to keep does not appear in that
  // answer.
  msgs::ClusterResponse backup(std::string method, std::string schedule = "", std::int64_t keep = 2) {
    return post("/clusters/backup",
                msgs::BackupClusterRequest{.RequestHeader = {.Name = "db1", .Namespace = "vexa"},
                                           .Method = method,
                                           .Schedule = schedule,
                                           .NumBackupsToKeep = keep});
  }

  // Declared before api_, whose log callback appends to it, so it exists for as long as the
  // callback can run.
  std::vector<std::string> log_;
  Endpoints api_;
};

void expectOk(const msgs::ClusterResponse& response, const std::vector<std::string>& results) {
  EXPECT_EQ(response.Status.Code, "ok") << response.Status.Msg;
  // Fails when Results is absent as well as when a line or the order of lines differs.
  EXPECT_THAT(response.Results, Optional(results));
}

// The message has to match in full, and Results has to be absent rather than an empty list.
void expectRefused(const msgs::ClusterResponse& response, const std::string& message) {
  EXPECT_EQ(response.Status.Code, "error");
  EXPECT_EQ(response.Status.Msg, message);
  EXPECT_FALSE(response.Results.has_value());
}

// A known path with the wrong method gives 405 and everything else 404. A query string or an extra
// slash makes a path unknown.
TEST_F(ApiserverTest, RoutesByExactTargetAndMethod) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/version", 200},           {"POST", "/version", 405},
      {"GET", "/clusters/show", 405},     {"PUT", "/clusters/create", 405},
      {"POST", "//clusters/show", 404},  // a base URL ending in a slash: not joined away
      {"POST", "/clusters/show/", 404},   {"POST", "/clusters", 404},
      {"GET", "/version?verbose=1", 404}, {"GET", "/", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The empty body does no harm: the only row that gets a 200 is GET /version, which needs none.
    const ApiAnswer answer = api_.handle(c.method, c.target, "");
    EXPECT_EQ(answer.status, c.status);
    msgs::Status status;
    EXPECT_EQ(codec::readJson(answer.body, status), std::nullopt) << answer.body;
    // The error bodies of 404 and 405 are JSON with a status as well, not plain text.
    EXPECT_EQ(status.Code, c.status == 200 ? "ok" : "error");
  }
}

TEST_F(ApiserverTest, VersionAnswersTheConfiguredVersion) {
  const ApiAnswer answer = api_.handle("GET", "/version", "");
  msgs::VersionResponse version;
  ASSERT_EQ(codec::readJson(answer.body, version), std::nullopt);
  // Compares the whole answer, so an unexpected status message would fail the test too.
  EXPECT_EQ(version, (msgs::VersionResponse{.Version = "9.8.7", .Status = {.Code = "ok"}}));
}

TEST_F(ApiserverTest, NamesThatAreNotUtf8AreRefused) {
  // Two names that the JSON reader alone would both turn into "bad\uFFFD\uFFFDutf", i.e. one cluster.
  for (const std::string body : {"{\"Name\":\"bad\xff\xfeutf\",\"Namespace\":\"vexa\",\"Spec\":{}}",
                                 "{\"Name\":\"db1\",\"Namespace\":\"v\xc3\",\"Spec\":{}}"}) {
    // In the first body 0xFF and 0xFE occur nowhere in UTF-8; in the second 0xC3 opens a two-byte
    // character that the closing quote cuts short.
    SCOPED_TRACE(body);
    const ApiAnswer answer = api_.handle("POST", "/clusters/create", body);
    // Refused like any other bad name, with status 200 and an error in the body, not with the 400
    // of a body that cannot be decoded.
    EXPECT_EQ(answer.status, 200);
    msgs::ClusterResponse response;
    ASSERT_EQ(codec::readJson(answer.body, response), std::nullopt);
    expectRefused(response, "the cluster name or namespace is not valid UTF-8");
  }
  // U+FFFD sent as itself is a character like any other.
  const msgs::ClusterResponse replacement = post("/clusters/create", createRequest("db\xef\xbf\xbd"));
  EXPECT_EQ(replacement.Status.Code, "ok") << replacement.Status.Msg;
}

// These bodies never reach the engine: they get a 400, but still in the form of a ClusterResponse,
// so a client can read the reason the same way.
TEST_F(ApiserverTest, BodiesThatDoNotDecodeAre400WithTheDecoderText) {
  struct Case {
    const char* target;
    const char* body;
    const char* message;  // a part of Msg
  };
  // Covers no body at all, a body cut off after a colon, a value of the wrong type, where the text
  // names the member, and an array that is not closed.
  const Case cases[] = {
      {"/clusters/create", "", "EOF"},
      {"/clusters/show", "{\"Name\":", "unexpected EOF"},
      {"/clusters/scale", R"({"Name":"db1","StandbyCount":"three"})", "StandbyCount"},
      {"/backups/show", "[1", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + c.body);
    const ApiAnswer answer = api_.handle("POST", c.target, c.body);
    EXPECT_EQ(answer.status, 400);
    msgs::ClusterResponse response;
    ASSERT_EQ(codec::readJson(answer.body, response), std::nullopt);
    EXPECT_EQ(response.Status.Code, "error");
    // Only a part is compared, so "EOF" would also accept "unexpected EOF".
    EXPECT_THAT(response.Status.Msg, HasSubstr(c.message));
  }
}

TEST_F(ApiserverTest, CreateRefusesIncompleteAndDuplicateClusters) {
  // Stored first so that the last row below finds a duplicate.
  expectOk(post("/clusters/create", createRequest()),
           {"Creating cluster db1 in namespace vexa: image vexa/server:10.10, 2 standbys"});

  struct Case {
    const char* label;
    msgs::CreateClusterRequest request;
    const char* message;
  };
  // Rows marked with no image, no tag and negative standbys start out valid and are spoiled below.
  std::vector<Case> cases = {
      {"no name", createRequest(""), "cluster name is empty"},
      {"no namespace", createRequest("db2", ""), "namespace of cluster db2 is empty"},
      {"no image", createRequest("db2"), "database image of cluster db2 is empty"},
      {"no tag", createRequest("db2"), "database imageTag of cluster db2 is empty"},
      {"negative standbys", createRequest("db2"), "standbyCount -1 of cluster db2 is negative"},
      {"exists", createRequest("db1"), "cluster db1 already exists in namespace vexa"},
  };
  // Addresses rows by position, so a row added or moved above needs these indexes changed.
  cases[2].request.Spec.Database.Image = "";
  cases[3].request.Spec.Database.ImageTag = "";
  cases[4].request.Spec.Database.StandbyCount = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One member is wrong in each row, so the message shows which check refused it.
    expectRefused(post("/clusters/create", c.request), c.message);
  }
  // Nothing refused was stored.
  expectRefused(show("yaml", false, "db2"), "cluster db2 not found in namespace vexa");
  // The same name in another namespace is another cluster.
  EXPECT_EQ(post("/clusters/create", createRequest("db1", "other")).Status.Code, "ok");
}

TEST_F(ApiserverTest, CreateNamesTheSectionsItWasGiven) {
  msgs::CreateClusterRequest request = createRequest("db9");
  // One standby also checks the singular in the answer's first line.
  request.Spec.Database.StandbyCount = 1;
  request.Spec.Database.EnableMonitorMode = "Yes";
  request.Spec.QueryRouter.Enabled = true;
  // The number to keep is text in this request and comes back unchanged as "keeping 3".
  request.Spec.Backup = {.Enabled = true, .NumBackupsToKeep = "3", .Schedule = "0 2 * * *"};
  const msgs::ClusterResponse response = post("/clusters/create", request);
  // The order is part of the check: the creation, the query router, the backups, then monitoring.
  expectOk(response,
           {"Creating cluster db9 in namespace vexa: image vexa/server:10.10, 1 standby",
            "Query router enabled", "Scheduled backups at '0 2 * * *', keeping 3", "Monitoring enabled"});
}

// What the client makes of sealed credentials: the opened text, or the opening's error.
std::string opened(const codec::Bytes& sealed, std::string_view passphrase = "pass") {
  // Failures come back as text too, so a table can hold one expected string for each field whether
  // or not the value opens.
  if (!sealed) return "(absent)";
  const opsutil::DecryptResult result = opsutil::Decrypt(*sealed, passphrase);
  if (result.error) return "error: " + *result.error;
  return std::string(result.plaintext.begin(), result.plaintext.end());
}

// Follows one account from its creation through show, comparing opened texts where the account
// must stay the same and sealed bytes where they must differ.
TEST_F(ApiserverTest, MonitoringAccountIsSealedWithThePassphrase) {
  msgs::CreateClusterRequest request = createRequest();
  request.Spec.Database.EnableMonitorMode = "Yes";
  const msgs::ClusterResponse created = post("/clusters/create", request);
  ASSERT_EQ(created.Status.Code, "ok") << created.Status.Msg;
  EXPECT_EQ(opened(created.Credentials.Username), "zelmo");
  const std::string password = opened(created.Credentials.Password);
  EXPECT_THAT(password, ::testing::MatchesRegex("[A-Za-z0-9]{20}"));
  // The trailing space counts as part of the passphrase; one that differs only by it opens
  // nothing.
  EXPECT_THAT(opened(created.Credentials.Password, "pass "), HasSubstr("authentication failed"));

  // At once showable, with the same account sealed afresh; without asking, no credentials.
  const msgs::ClusterResponse shown = show("yaml", true);
  EXPECT_EQ(opened(shown.Credentials.Username), "zelmo");
  EXPECT_EQ(opened(shown.Credentials.Password), password);
  // The text is the same but the nonce is not, so the sealed bytes differ each time.
  EXPECT_NE(shown.Credentials.Password, created.Credentials.Password);
  // Default credentials have both fields absent.
  EXPECT_EQ(show("json", false).Credentials, msgs::Credentials{});
  // The account does not leak into what show prints.
  EXPECT_THAT(joinLines(*show("yaml", true).Results), ::testing::Not(HasSubstr(password)));

  // Each cluster has an account of its own.
  request.Name = "db2";
  // The password is drawn at random for each creation, so two equal ones are practically
  // impossible.
  EXPECT_NE(opened(post("/clusters/create", request).Credentials.Password), password);
}

// The comparison with "Yes" ignores neither case nor spaces. An account that was not made cannot
// be asked for later either.
TEST_F(ApiserverTest, OnlyYesEnablesTheMonitoringAccount) {
  for (const char* mode : {"yes", "YES", "true", " Yes", ""}) {
    SCOPED_TRACE(std::string("'") + mode + "'");
    // The mode becomes part of the name, so each row creates a different cluster: "db-yes" and
    // "db-YES" do not clash, since names are compared exactly.
    msgs::CreateClusterRequest request = createRequest(std::string("db-") + mode);
    request.Spec.Database.EnableMonitorMode = mode;
    const msgs::ClusterResponse created = post("/clusters/create", request);
    EXPECT_EQ(created.Status.Code, "ok") << created.Status.Msg;
    EXPECT_EQ(created.Credentials, msgs::Credentials{});
    EXPECT_EQ(show("yaml", true, request.Name).Credentials, msgs::Credentials{});
  }
}

// Checks what a client sees for each kind of broken credential, both in the create answer and in a
// later show, because each seals the account anew.
TEST(ApiserverCredentialFaults, BreakWhatIsSentAsAsked) {
  using Kind = CredentialFault::Kind;
  using Target = CredentialFault::Target;
  constexpr const char* kAuth = "error: cipher: message authentication failed";
  // A marker for "a normal password", which is random and cannot be written in the table. The loop
  // compares pointers, so a row must use this constant and not a copy of its text.
  constexpr const char* kGood = "(the account)";
  struct Case {
    CredentialFault fault;
    const char* userName;
    const char* password;
  };
  // Each row gives the opened user name and password. A fault aimed at one field must leave the
  // other readable, as in the second row, where only the user name is absent.
  const Case cases[] = {
      {{Kind::None, Target::Both}, "zelmo", kGood},
      {{Kind::Absent, Target::Username}, "(absent)", kGood},
      {{Kind::Absent, Target::Password}, "zelmo", "(absent)"},
      {{Kind::NoNonce, Target::Both},
       "error: sealed value too short: no nonce",
       "error: sealed value too short: no nonce"},
      {{Kind::NoTag, Target::Password}, "zelmo", kAuth},
      {{Kind::FlippedBit, Target::Both}, kAuth, kAuth},
      {{Kind::OtherPassphrase, Target::Username}, kAuth, kGood},
      {{Kind::LineFeed, Target::Username}, "ze\nlmo", kGood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.fault.kind) << ", target "
                                      << static_cast<int>(c.fault.target));
    EndpointOptions options;
    options.credentialPassphrase = "pass";
    options.credentialFault = c.fault;
    // The fault is part of the engine's options, so each row needs an engine of its own.
    Endpoints api(std::move(options));
    msgs::CreateClusterRequest request = createRequest();
    request.Spec.Database.EnableMonitorMode = "Yes";
    const ApiAnswer created = api.handle("POST", "/clusters/create", codec::writeJson(request));
    const ApiAnswer shown = api.handle(
        "POST", "/clusters/show",
        codec::writeJson(msgs::ShowClusterRequest{.RequestHeader = {.Name = "db1", .Namespace = "vexa"},
                                                  .OutputFormat = "yaml",
                                                  .GetCredentials = true}));
    std::string password;
    // The first answer with a good password sets the value that the second has to repeat.
    for (const ApiAnswer& answer : {created, shown}) {
      msgs::ClusterResponse response;
      ASSERT_EQ(codec::readJson(answer.body, response), std::nullopt) << answer.body;
      EXPECT_EQ(opened(response.Credentials.Username), c.userName);
      const std::string openedPassword = opened(response.Credentials.Password);
      if (c.password == kGood) {
        EXPECT_THAT(openedPassword, ::testing::MatchesRegex("[A-Za-z0-9]{20}"));
        // The account kept with the cluster is whole: show gives the password that create gave.
        if (password.empty()) password = openedPassword;
        EXPECT_EQ(openedPassword, password);
      } else {
        EXPECT_EQ(openedPassword, c.password);
      }
    }
    if (c.fault.kind == Kind::OtherPassphrase) {
      msgs::ClusterResponse response;
      ASSERT_EQ(codec::readJson(created.body, response), std::nullopt);
      // The engine adds "-other" to "pass" for this fault, so this passphrase opens the value and
      // shows that only the key was wrong.
      EXPECT_EQ(opened(response.Credentials.Username, "pass-other"), "zelmo");
    }
  }
}

TEST_F(ApiserverTest, ShowDescribesTheClusterResourceAsYamlOrJson) {
  msgs::CreateClusterRequest request = createRequest();
  // Only this password is given, so only this one can appear as hidden below.
  request.Spec.Database.Password = "s3cret";
  request.Spec.Backup.Schedule = "*/5 * * * *";
  post("/clusters/create", request);

  const msgs::ClusterResponse yaml = show("yaml");
  ASSERT_EQ(yaml.Status.Code, "ok") << yaml.Status.Msg;
  ASSERT_TRUE(yaml.Results.has_value());
  const std::vector<std::string>& lines = *yaml.Results;
  // Guards the range below, which would run past the end of a shorter answer.
  ASSERT_GE(lines.size(), 15u);
  // The exact start fixes the order of the members. The tag is quoted because 10.10 would read
  // back as a number, and the uid ends in 1 for the first cluster of this engine.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 15),
              ElementsAre("kind: VexaCluster", "apiVersion: vexa.example.com/v1", "metadata:", "  name: db1",
                          "  namespace: vexa", "  uid: 00000000-0000-4000-8000-000000000001",
                          "  creationTimestamp: 2026-12-16T12:00:00Z", "spec:", "  namespace: vexa",
                          "  name: db1", "  database:", "    database:", "      image: vexa/server",
                          "      imageTag: \"10.10\"", "      standbyCount: 2"));
  EXPECT_THAT(lines, ::testing::Contains("      password: (hidden)"));
  EXPECT_THAT(lines, ::testing::Contains("      schedule: \"*/5 * * * *\""));
  EXPECT_THAT(lines, ::testing::Contains("    accessModes: null"));
  EXPECT_THAT(lines, ::testing::Contains("      cpu: \"\""));
  // The state is the last line of the YAML form, which other checks here rely on when they read
  // only back().
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("status:", "  state: creating"));

  // The creation is under way at the first look and done at the next; "YAML" is the same format.
  EXPECT_EQ(show("YAML").Results->back(), "  state: running");

  // By now the cluster is running, so the refused format has no state left to move on.
  expectRefused(show("table"), "unsupported output format table (yaml or json)");
  expectRefused(show("yaml", false, "nope"), "cluster nope not found in namespace vexa");
}

// Compares the stored resource with one built by hand, then each printed form with the stored one.
TEST_F(ApiserverTest, ShowGivesTheResourceAsHeldWithPasswordsHidden) {
  msgs::CreateClusterRequest request = createRequest("db1");
  request.Spec.Database.Password = "s3cret";
  request.Spec.Database.CorvanPassword = "c0rvan";
  request.Spec.Database.ReplPassword = "r3pl";
  request.Spec.Database.EnableMonitorMode = "Yes";
  request.Spec.QueryRouter.Enabled = true;
  request.Spec.Backup = {.Enabled = true, .NumBackupsToKeep = "3", .Schedule = "0 2 * * *"};
  post("/clusters/create", request);

  // What the sandbox keeps: the request's sections wrapped as the resource's spec.
  kvr::v1::VexaCluster expected;
  expected.TypeMeta = {"VexaCluster", "vexa.example.com/v1"};
  expected.ObjectMeta.Name = "db1";
  expected.ObjectMeta.Namespace = "vexa";
  expected.ObjectMeta.UID = "00000000-0000-4000-8000-000000000001";
  expected.ObjectMeta.CreationTimestamp =
      codec::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{12}};
  expected.Spec = {.Namespace = "vexa",
                   .Name = "db1",
                   .Database = {request.Spec.Database},
                   .QueryRouter = {request.Spec.QueryRouter},
                   .Backup = {request.Spec.Backup}};
  expected.Status.State = kvr::v1::VexaClusterState{"creating"};
  // Compares every member, including the three real passwords. Reading it this way leaves the
  // state at "creating" for the loop below.
  EXPECT_EQ(api_.resource("vexa", "db1"), expected);
  EXPECT_EQ(api_.resource("vexa", "db2"), std::nullopt);

  for (const std::string format : {"json", "yaml", "YAML"}) {
    SCOPED_TRACE(format);
    // Read before the look, so both sides have the same state: "creating" in the first round, as
    // the answer is built before the state moves on, and "running" in the other two.
    std::optional<kvr::v1::VexaCluster> held = api_.resource("vexa", "db1");
    ASSERT_TRUE(held.has_value());
    // All three may be overwritten without a check because the request set each of them; one left
    // empty would be printed empty.
    held->Spec.Database.Spec.Password = held->Spec.Database.Spec.CorvanPassword =
        held->Spec.Database.Spec.ReplPassword = "(hidden)";
    EXPECT_EQ(described(format), *held);
  }
  EXPECT_EQ(api_.resource("vexa", "db1")->Status.State, kvr::v1::VexaClusterState{"running"});
}

// Checks the writer and the reader against each other: each text has to be written in the expected
// form and come back unchanged.
TEST(ApiserverYaml, QuotesWhatWouldReadBackAsSomethingElse) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Unquoted, 10.10 and 2 would be numbers, Yes and off booleans, null and ~ nothing at all, and
  // "a #b" would lose its end to a comment. A star or dash matters only at the start, so "0 2 * *
  // *" stays plain while "* * * * *" does not.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"10.10", "\"10.10\""},
      {"2", "\"2\""},
      {"Yes", "\"Yes\""},
      {"off", "\"off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"#x", "\"#x\""},
      {"-x", "\"-x\""},
      {"* * * * *", "\"* * * * *\""},
      {"0 2 * * *", "0 2 * * *"},
      {" lead", "\" lead\""},
      {"say \"hi\"", "say \"hi\""},
      {"two\nlines\t\\", "\"two\\nlines\\t\\\\\""},
      {"bell\a", "\"bell\\x07\""},
      {"grüße", "grüße"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const kvr::v1::VexaBackupSpec spec{.Schedule = c.text};
    const std::vector<std::string> lines = codec::writeYamlLines(spec);
    // The spec is written as three lines with the schedule last, which is why lines[2] is read
    // below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "schedule: " + c.written);
    kvr::v1::VexaBackupSpec back;
    // A missing quote would show here as an error or another value, even if the expected text in
    // the table were wrong in the same way.
    EXPECT_EQ(codec::readYaml(joinLines(lines), back), std::nullopt);
    EXPECT_EQ(back, spec);
  }
}

// A resource with every kind of member filled, and a list of such.
kvr::v1::VexaCluster fullResource() {
  kvr::v1::VexaCluster resource;
  resource.TypeMeta = {"VexaCluster", "vexa.example.com/v1"};
  kube::ObjectMeta& meta = resource.ObjectMeta;
  meta.Name = "db1";
  meta.Namespace = "vexa";
  meta.Generation = 4;
  meta.CreationTimestamp = codec::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}};
  meta.DeletionTimestamp = codec::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17}};
  // Set to zero, not left out: it must be written as 0 and not dropped as if it were absent.
  meta.DeletionGracePeriodSeconds = 0;
  // The key "yes" and the value "10.10" would change their type without quotes, and "a: b" would
  // read as a nested map.
  meta.Labels = {{"app", "vexa"}, {"yes", "10.10"}, {"a: b", ""}};
  // The second owner is left at its defaults, which gives a list element starting with an empty
  // apiVersion.
  meta.OwnerReferences = {{{"v1", "Namespace", "vexa", "9", true, std::nullopt}, {}}};
  // An empty list, which is written as "pending: []" and must not come back as absent.
  meta.Initializers = kube::Initializers{std::vector<kube::Initializer>{}};
  meta.Finalizers = {{"vexa.example.com/backup"}};
  // The tag "1e3" is text but looks like a number in exponent form, and the count is negative
  // though create would refuse that; here only the codec is at work.
  resource.Spec.Database.Spec = {.Image = "reg:5000/vexa",
                                 .ImageTag = "1e3",
                                 .StandbyCount = -3,
                                 .PgPort = 5444,
                                 .EnableHAMode = "Yes",
                                 .InitdbOpts = "--data-checksums",
                                 .RestoreData = true};
  resource.Spec.Persistence.AccessModes = std::vector<std::string>{"ReadWriteOnce", "true"};
  resource.Spec.Resources.Limits = {.CPU = "500m", .Memory = "1Gi"};
  return resource;  // with an empty status
}

TEST(ApiserverYaml, WholeResourceReadsBack) {
  const kvr::v1::VexaCluster resource = fullResource();
  const std::vector<std::string> lines = codec::writeYamlLines(resource);
  // Looks for these lines in any order and ignores others; the full comparison is done by reading
  // the text back below.
  EXPECT_THAT(lines, ::testing::IsSupersetOf(
                         {"  labels:", "    \"a: b\": \"\"", "    \"yes\": \"10.10\"",
                          "  deletionTimestamp: 2026-12-17T00:00:00Z", "  deletionGracePeriodSeconds: 0",
                          "  ownerReferences:", "  - apiVersion: v1", "    controller: true",
                          "  - apiVersion: \"\"", "  initializers:", "    pending: []",
                          "    accessModes:", "    - ReadWriteOnce", "    - \"true\""}));
  // A status without members is written as an empty map on one line.
  EXPECT_EQ(lines.back(), "status: {}");
  kvr::v1::VexaCluster back;
  ASSERT_EQ(codec::readYaml(joinLines(lines), back), std::nullopt) << joinLines(lines);
  EXPECT_EQ(back, resource);

  struct Case {
    const char* name;
    std::optional<std::vector<kvr::v1::VexaCluster>> items;
  };
  // Absent and empty must stay different after a round trip, and the third row puts a filled
  // resource next to one with nothing set.
  const Case cases[] = {{"absent", std::nullopt},
                        {"empty", std::vector<kvr::v1::VexaCluster>{}},
                        {"two", std::vector<kvr::v1::VexaCluster>{resource, kvr::v1::VexaCluster{}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvr::v1::VexaClusterList list;
    list.ListMeta.Continue = "next";
    list.Items = c.items;
    const std::vector<std::string> listLines = codec::writeYamlLines(list);
    kvr::v1::VexaClusterList listBack;
    // Starts with one element so that the reader has something to clear; an untouched list would
    // otherwise pass the first row by accident.
    listBack.Items.emplace(1);  // null must make the items absent again
    ASSERT_EQ(codec::readYaml(joinLines(listLines), listBack), std::nullopt) << joinLines(listLines);
    EXPECT_EQ(listBack, list) << joinLines(listLines);
  }
}

TEST_F(ApiserverTest, ScaleChangesTheStandbyCount) {
  post("/clusters/create", createRequest());
  auto scale = [&](std::string name, std::int32_t count) {
    return post("/clusters/scale",
                msgs::ScaleClusterRequest{.Name = name, .Namespace = "vexa", .StandbyCount = count});
  };
  // Refused and accepted calls are mixed, so the later counts also show that a refusal left the
  // cluster usable.
  expectRefused(scale("db2", 1), "cluster db2 not found in namespace vexa");
  expectRefused(scale("db1", -1), "standby count -1 is negative");
  // Accepted directly after the create although no look has ended "creating", because without a
  // settle time no cluster is busy.
  expectOk(scale("db1", 3), {"Cluster db1 scaled to 3 standbys"});
  // The answer's text alone would not prove the change, so the count is read from the resource.
  EXPECT_EQ(described().Spec.Database.Spec.StandbyCount, 3);
  expectOk(scale("db1", 1), {"Cluster db1 scaled to 1 standby"});
}

TEST_F(ApiserverTest, DeleteSucceedsAlsoWhenRepeated) {
  post("/clusters/create", createRequest("db1"));
  post("/clusters/create", createRequest("db2"));
  auto remove = [&](std::string name, bool data) {
    return post("/clusters/delete",
                msgs::DeleteClusterRequest{.Name = name, .Namespace = "vexa", .DeleteData = data});
  };
  // The answer has a second line only when the data is to go as well, as for db2 below.
  expectOk(remove("db1", false), {"Cluster db1 deleted"});
  expectOk(remove("db2", true), {"Cluster db2 deleted", "Data of cluster db2 deleted"});
  // Succeeds, but does not claim that data was deleted even though the request asks for it.
  expectOk(remove("db1", true), {"Cluster db1 not found in namespace vexa, nothing to delete"});
  expectRefused(show("yaml"), "cluster db1 not found in namespace vexa");
  // The name is free again.
  EXPECT_EQ(post("/clusters/create", createRequest("db1")).Status.Code, "ok");
}

// The clock stands still, so all ids share the stamp 20261216-120000 and differ only in the
// counter at their end.
TEST_F(ApiserverTest, BackupsAreCountedListedAndRestorable) {
  const msgs::RequestHeader db1{.Name = "db1", .Namespace = "vexa"};
  expectRefused(backup("krel"), "cluster db1 not found in namespace vexa");
  expectRefused(post("/backups/show", db1), "cluster db1 not found in namespace vexa");
  post("/clusters/create", createRequest());
  expectOk(post("/backups/show", db1), {"No backups of cluster db1"});

  // The two refusals draw no number, which the id ending in "-1" below confirms.
  expectRefused(backup("tar"), "unsupported backup method tar (krel or pgdump)");
  expectRefused(backup("krel", "", -1), "number of backups to keep -1 is negative");
  // An empty method falls back to krel, and the answer names the method actually used.
  expectOk(backup(""), {"Backup 20261216-120000-1 of cluster db1 started (method krel)"});
  expectOk(backup("pgdump"), {"Backup 20261216-120000-2 of cluster db1 started (method pgdump)"});
  // A schedule takes the next number, 3, but the answer does not give its id; it shows up in the
  // list below.
  expectOk(backup("krel", "0 3 * * 0", 4),
           {"Scheduled backups of cluster db1 at '0 3 * * 0' (method krel), keeping 4"});
  // No state is printed here, since without a settle time a backup is complete as soon as it is
  // made.
  expectOk(post("/backups/show", db1), {"20261216-120000-1  krel  now", "20261216-120000-2  pgdump  now",
                                        "20261216-120000-3  krel  scheduled '0 3 * * 0', keeping 4"});

  auto restore = [&](std::string id, std::string timestamp) {
    return post(
        "/clusters/restore",
        msgs::RestoreClusterRequest{.RequestHeader = db1, .BackupId = id, .RestoreTimestamp = timestamp});
  };
  expectOk(restore("20261216-120000-2", ""), {"Cluster db1 restored from backup 20261216-120000-2"});
  // A timestamp is only repeated in the answer; with an empty one the part starting with "to" is
  // left out.
  expectOk(restore("20261216-120000-1", "2026-12-16 11:00:00"),
           {"Cluster db1 restored from backup 20261216-120000-1 to 2026-12-16 11:00:00"});
  expectRefused(restore("7", ""), "backup '7' not found for cluster db1");
  expectRefused(restore("20261216-120000-3", ""),
                "backup 20261216-120000-3 of cluster db1 is a schedule, not a backup");
  // The cluster is looked up before the backup, so a valid id of db1 does not help a request for
  // db2.
  expectRefused(post("/clusters/restore",
                     msgs::RestoreClusterRequest{.RequestHeader = {.Name = "db2", .Namespace = "vexa"},
                                                 .BackupId = "20261216-120000-1"}),
                "cluster db2 not found in namespace vexa");
}

// Four requests leave three lines: the show with SuppressLogs set adds none, a refused request is
// logged with its reason, and an unknown path without a cluster.
TEST_F(ApiserverTest, LogsEachRequestUnlessAskedToBeQuiet) {
  post("/clusters/create", createRequest());
  post("/clusters/show", msgs::ShowClusterRequest{.RequestHeader = {.Name = "db1", .Namespace = "vexa"},
                                                  .OutputFormat = "yaml",
                                                  .SuppressLogs = true});
  show("xml");
  api_.handle("POST", "/nowhere", "");
  EXPECT_THAT(
      log_,
      ElementsAre("POST /clusters/create db1 in vexa: ok",
                  "POST /clusters/show db1 in vexa: error: unsupported output format xml (yaml or json)",
                  "POST /nowhere: no such endpoint"));
}

}  // namespace
}  // namespace vexa::sandbox

namespace vexa::sandbox {
namespace {

// A sandbox whose changes take three seconds of a clock that the test moves.
class LifecycleTest : public ::testing::Test {
 protected:
  // The callbacks read now_ and writeFails_ when they are called, so a test can change both
  // between requests.
  LifecycleTest()
      : api_(EndpointOptions{.version = "9.8.7",
                             .credentialPassphrase = "pass",
                             .log = {},
                             .now = [this] { return now_; },
                             .credentialFault = {},
                             .settle = std::chrono::seconds(3),
                             .persist = [this](const std::string& state) -> std::optional<std::string> {
                               // Returns before recording, so saved_ holds only states that count
                               // as written.
                               if (writeFails_) return "state file s.json: write: no space left on device";
                               saved_.push_back(state);
                               return std::nullopt;
                             }}) {}

  template <class Request>
  msgs::ClusterResponse post(std::string_view target, const Request& request) {
    const ApiAnswer answer = api_.handle("POST", target, codec::writeJson(request));
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Ties this helper to requests about db1; one for another cluster has to go through
    // api_.handle directly.
    EXPECT_EQ(answer.cluster, "db1 in vexa");
    msgs::ClusterResponse response;
    EXPECT_EQ(codec::readJson(answer.body, response), std::nullopt) << answer.body;
    return response;
  }
  std::string state() {
    const msgs::ClusterResponse response =
        post("/clusters/show", msgs::ShowClusterRequest{.RequestHeader = db1, .OutputFormat = "yaml"});
    // Gives the refusal's text instead of a state, so a test can compare one string also for a
    // cluster that is gone.
    if (response.Status.Code != "ok" || !response.Results) return response.Status.Msg;
    return response.Results->back();
  }
  msgs::ClusterResponse scale(std::int32_t count) {
    return post("/clusters/scale",
                msgs::ScaleClusterRequest{.Name = "db1", .Namespace = "vexa", .StandbyCount = count});
  }
  msgs::ClusterResponse backup() {
    // Leaves the method empty, so the engine uses krel.
    return post("/clusters/backup", msgs::BackupClusterRequest{.RequestHeader = db1});
  }
  msgs::ClusterResponse restore(const std::string& id) {
    return post("/clusters/restore", msgs::RestoreClusterRequest{.RequestHeader = db1, .BackupId = id});
  }
  msgs::ClusterResponse remove() {
    return post("/clusters/delete", msgs::DeleteClusterRequest{.Name = "db1", .Namespace = "vexa"});
  }
  std::vector<std::string> backups() {
    // A refused request has no Results and looks like an empty list here.
    return post("/backups/show", db1).Results.value_or(std::vector<std::string>{});
  }
  // Only moves the clock; what has become due ends when the next request or read reaches the
  // engine.
  void wait(std::chrono::milliseconds span) { now_ += span; }

  const msgs::RequestHeader db1{.Name = "db1", .Namespace = "vexa"};
  // Ids carry this clock: a backup made after a wait of 3 s is stamped 120003.
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1797422400)};  // 2026-12-16 12:00:00 UTC
  std::vector<std::string> saved_;
  bool writeFails_ = false;
  Endpoints api_;
};

// Each refused change is first carried out in memory and then taken back, so the checks at the end
// look for leftovers in the count, the clusters and the counter.
TEST_F(LifecycleTest, AChangeThatCannotBeStoredIsUndoneAndRefused) {
  post("/clusters/create", createRequest());
  // Needed because a backup is refused while the cluster is still "creating".
  wait(std::chrono::seconds(3));
  expectOk(backup(), {"Backup 20261216-120003-1 of cluster db1 started (method krel)"});
  writeFails_ = true;
  const std::string refused = "the change was not stored: state file s.json: write: no space left on device";
  wait(std::chrono::seconds(3));  // the backup's end, due now, is not written either
  msgs::CreateClusterRequest db2 = createRequest("db2");
  db2.Spec.Database.EnableMonitorMode = "Yes";
  // Sent directly, since post() expects db1 and this test also needs the note beside the body.
  const ApiAnswer created = api_.handle("POST", "/clusters/create", codec::writeJson(db2));
  EXPECT_EQ(created.status, 200);
  // The note and the message to the client carry the same reason with different openings.
  EXPECT_EQ(created.note, "not stored: state file s.json: write: no space left on device");
  msgs::ClusterResponse response;
  ASSERT_EQ(codec::readJson(created.body, response), std::nullopt);
  expectRefused(response, refused);
  EXPECT_FALSE(response.Credentials.Username.has_value());  // no account that does not exist
  // The handler accepts the 5 before the write fails; the count of 2 checked below shows that it
  // was undone.
  expectRefused(scale(5), refused);
  expectRefused(backup(), refused);
  // Had the "deleting" state survived this failure, the checks below would not find the cluster
  // running.
  expectRefused(remove(), refused);
  // A look still answers: it asks for nothing to be kept.
  EXPECT_THAT(backups(), ElementsAre("20261216-120003-1  krel  now  completed"));
  EXPECT_EQ(state(), "  state: running");
  // Read from the store and not from an answer, so it shows what was really kept.
  EXPECT_EQ(api_.resource("vexa", "db1")->Spec.Database.Spec.StandbyCount, 2);
  EXPECT_EQ(api_.resource("vexa", "db2"), std::nullopt);

  // Once the disk takes writes again, the same changes go through and the counters have not moved.
  writeFails_ = false;
  expectOk(backup(), {"Backup 20261216-120006-2 of cluster db1 started (method krel)"});
  // The write after the failures holds the complete store, not just the last change.
  EXPECT_EQ(saved_.back(), api_.saveState());
}

// Runs one cluster through its whole life at 3 s a step: created at 12:00:00, scaled at :03,
// backed up at :06, restored at :09, deleted at :12 and gone at :15.
TEST_F(LifecycleTest, EveryChangePassesThroughItsStateForTheSettleTime) {
  expectOk(post("/clusters/create", createRequest()),
           {"Creating cluster db1 in namespace vexa: image vexa/server:10.10, 2 standbys"});
  // With a settle time looking does not end a creation; the second look, 2999 ms later, still
  // finds it.
  EXPECT_EQ(state(), "  state: creating");
  wait(std::chrono::milliseconds(2999));
  EXPECT_EQ(state(), "  state: creating");
  // The last millisecond makes the time equal to the end, which already counts as over.
  wait(std::chrono::milliseconds(1));
  EXPECT_EQ(state(), "  state: running");

  expectOk(scale(3), {"Cluster db1 scaled to 3 standbys"});
  EXPECT_EQ(state(), "  state: scaling");
  wait(std::chrono::seconds(3));
  EXPECT_EQ(state(), "  state: running");

  expectOk(backup(), {"Backup 20261216-120006-1 of cluster db1 started (method krel)"});
  EXPECT_THAT(backups(), ElementsAre("20261216-120006-1  krel  now  running"));
  // Refused because of the backup's own state: the cluster itself is running, as a backup does not
  // make it busy.
  expectRefused(restore("20261216-120006-1"), "backup 20261216-120006-1 of cluster db1 is still running");
  wait(std::chrono::seconds(3));
  EXPECT_THAT(backups(), ElementsAre("20261216-120006-1  krel  now  completed"));

  expectOk(restore("20261216-120006-1"), {"Cluster db1 restored from backup 20261216-120006-1"});
  EXPECT_EQ(state(), "  state: restoring");
  wait(std::chrono::seconds(3));
  EXPECT_EQ(state(), "  state: running");

  expectOk(remove(), {"Cluster db1 deleted"});
  EXPECT_EQ(state(), "  state: deleting");
  // Succeeds without starting the 3 s again, so the cluster is gone after the single wait below.
  expectOk(remove(), {"Cluster db1 is being deleted already"});
  wait(std::chrono::seconds(3));
  // The text of the refused look, as the record was erased when its time was up.
  EXPECT_EQ(state(), "cluster db1 not found in namespace vexa");
  EXPECT_EQ(api_.resource("vexa", "db1"), std::nullopt);
}

TEST_F(LifecycleTest, RefusesChangesThatConflictWithTheStateUnderWay) {
  post("/clusters/create", createRequest());
  expectRefused(scale(1), "cluster db1 is creating: try again when it is running");
  expectRefused(backup(), "cluster db1 is creating: try again when it is running");
  wait(std::chrono::seconds(3));
  expectOk(backup(), {"Backup 20261216-120003-1 of cluster db1 started (method krel)"});
  // Lets the backup finish, so the refused restore below can only be due to the scaling.
  wait(std::chrono::seconds(3));
  expectOk(scale(1), {"Cluster db1 scaled to 1 standby"});
  expectRefused(restore("20261216-120003-1"), "cluster db1 is scaling: try again when it is running");
  // The cluster is still scaling, but an unknown id is reported first because waiting would not
  // help.
  expectRefused(restore("nope"), "backup 'nope' not found for cluster db1");
  wait(std::chrono::seconds(3));
  expectOk(remove(), {"Cluster db1 deleted"});
  // This text does not ask to try again, since the cluster will not come back to running.
  expectRefused(scale(2), "cluster db1 is being deleted");
  expectRefused(backup(), "cluster db1 is being deleted");
  expectRefused(restore("20261216-120003-1"), "cluster db1 is being deleted");
}

TEST_F(LifecycleTest, ASettleTimeOfZeroFinishesEveryChangeAtOnce) {
  // Needs endpoints of its own, as the fixture's engine has a settle time of 3 s. They share its
  // clock, which is not moved here.
  Endpoints api(EndpointOptions{.now = [this] { return now_; }, .settle = std::chrono::seconds(0)});
  const auto call = [&](std::string_view target, const auto& request) {
    msgs::ClusterResponse response;
    EXPECT_EQ(codec::readJson(api.handle("POST", target, codec::writeJson(request)).body, response),
              std::nullopt);
    return response;
  };
  call("/clusters/create", createRequest());
  // The state was begun and ended within the create request: its end equals the current time, and
  // the store is advanced once more after the handler.
  EXPECT_EQ(api.resource("vexa", "db1")->Status.State.value, "running");
  expectOk(call("/clusters/backup", msgs::BackupClusterRequest{.RequestHeader = db1}),
           {"Backup 20261216-120000-1 of cluster db1 started (method krel)"});
  // The state is printed, unlike without a settle time, and is already "completed" although the
  // clock has not moved.
  expectOk(call("/backups/show", db1), {"20261216-120000-1  krel  now  completed"});
  expectOk(call("/clusters/restore",
                msgs::RestoreClusterRequest{.RequestHeader = db1, .BackupId = "20261216-120000-1"}),
           {"Cluster db1 restored from backup 20261216-120000-1"});
  call("/clusters/delete", msgs::DeleteClusterRequest{.Name = "db1", .Namespace = "vexa"});
  // The record is erased by the same request that began the deletion.
  EXPECT_EQ(api.resource("vexa", "db1"), std::nullopt);
}

TEST_F(LifecycleTest, TheStoreSurvivesASaveAndLoadAndEachChangeIsPersisted) {
  msgs::CreateClusterRequest request = createRequest();
  request.Spec.Database.Password = "s3cret";
  request.Spec.Database.EnableMonitorMode = "Yes";
  post("/clusters/create", request);
  // The creation is one write, although it sets both the resource and the account.
  EXPECT_EQ(saved_.size(), 1u);
  state();  // a look changes nothing
  EXPECT_EQ(saved_.size(), 1u);
  wait(std::chrono::seconds(3));
  backup();
  EXPECT_EQ(saved_.size(), 2u);  // the end of "creating" and the backup, written together
  // Taken at the same instant as the write, so the two texts must be equal.
  EXPECT_EQ(saved_.back(), api_.saveState());

  // Stands for a new start of the program: an empty engine that shares only the clock and gets the
  // last written text.
  Endpoints restarted(EndpointOptions{.now = [this] { return now_; }, .settle = std::chrono::seconds(3)});
  ASSERT_EQ(restarted.loadState(saved_.back()), std::nullopt);
  EXPECT_EQ(restarted.resource("vexa", "db1"), api_.resource("vexa", "db1"));
  // The saved text holds the real password, not the hidden form that show prints.
  EXPECT_EQ(restarted.resource("vexa", "db1")->Spec.Database.Spec.Password, "s3cret");
  // The backup in progress goes on after the restart, and the counters go on where they were.
  wait(std::chrono::seconds(3));
  // Both engines read the same clock, so the backup ends in both at 12:00:06 and their texts stay
  // equal.
  EXPECT_EQ(restarted.saveState(), api_.saveState());
  msgs::ClusterResponse next;
  codec::readJson(restarted
                      .handle("POST", "/clusters/backup",
                              codec::writeJson(msgs::BackupClusterRequest{.RequestHeader = db1}))
                      .body,
                  next);
  // The stamp is the current time, and the 2 follows the one backup counted before the restart.
  expectOk(next, {"Backup 20261216-120006-2 of cluster db1 started (method krel)"});

  // Texts that are not JSON, JSON of the wrong shape, and records that decode but break a rule of
  // the store, such as a cluster without a namespace.
  for (const std::string broken : {"", "{", "[]", R"({"BackupCounter":"x"})",
                                   R"({"Clusters":[{"Resource":{"metadata":{"name":"db1"}}}]})",
                                   // times the clock cannot hold
                                   R"({"Clusters":[{"Resource":{"metadata":{"name":"a","namespace":"b"}},)"
                                   R"("SettlesAt":9223372036854775807}]})",
                                   R"({"Clusters":[{"Resource":{"metadata":{"name":"a","namespace":"b"}},)"
                                   R"("Backups":[{"CompletesAt":-9223372036854775807}]}]})"}) {
    // The restarted engine still holds db1 while each text is tried, which the check after the
    // loop depends on.
    SCOPED_TRACE(broken);
    EXPECT_NE(restarted.loadState(broken), std::nullopt);
  }
  EXPECT_NE(restarted.resource("vexa", "db1"), std::nullopt);  // a failed load leaves the store alone
}

}  // namespace
}  // namespace vexa::sandbox
