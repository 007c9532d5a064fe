// The request exchange against the sandbox apiserver over real mutual TLS on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/pkg/apiserver/cluster.h"
#include "cli/pkg/apiserver/version.h"
#include "platform/codec/json.h"
#include "sandbox/program/certs.h"
#include "sandbox/http/server.h"
#include "testing/platform/system/fake_environment.h"

namespace vexa::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const sandbox::Issued& sandboxCa() {
  static const sandbox::Issued ca = sandbox::makeCa("sandbox CA");
  return ca;
}

const sandbox::Issued& foreignCa() {
  static const sandbox::Issued ca = sandbox::makeCa("foreign CA");
  return ca;
}

tls::Certificate clientCertificate(const sandbox::Issued& ca) {
  const sandbox::Issued client = sandbox::issueClient(ca, "vexactl");
  return std::get<tls::Certificate>(tls::x509KeyPair(client.certPem, client.keyPem));
}

// A running sandbox and a client that trusts its CA, with captured output.
class Exchange : public ::testing::Test {
 protected:
  explicit Exchange(sandbox::Issued server = sandbox::issueServer(sandboxCa(), {"localhost"}, {"127.0.0.1"}),
                    bool tls = true)
      : server_({.tls = tls,
                 .certPem = server.certPem,
                 .keyPem = server.keyPem,
                 .clientCaPem = sandboxCa().certPem,
                 .recordRequests = true}) {
    const auto started = server_.start();
    EXPECT_EQ(started, std::nullopt);
    base_ = server_.baseUrl();
  }

  std::unique_ptr<util::HttpClient> client(const tls::CertPool& pool) {
    return util::GetHttpClient(pool, clientCertificate(sandboxCa()), logger_);
  }
  std::unique_ptr<util::HttpClient> client() { return client(tls::certPoolFromPem(sandboxCa().certPem)); }

  CallResult show(util::HttpClient& http, const std::string& base) {
    return ShowCluster(
        http, base, {.RequestHeader = {.Name = "db1", .Namespace = "vexa"}, .OutputFormat = "yaml"}, logger_);
  }
  CallResult show(const std::string& base) { return show(*client(), base); }

  void createDb1() {
    msgs::CreateClusterRequest request{.Name = "db1", .Namespace = "vexa"};
    request.Spec.Database.Image = "vexa/server";
    request.Spec.Database.ImageTag = "10.10";
    const CallResult created = CreateCluster(*client(), base_, request, logger_);
    ASSERT_EQ(created.error, std::nullopt);
    ASSERT_EQ(created.response.Status.Code, "ok");
    server_.clearReceived();
  }

  sandbox::Server server_;
  std::string base_;
  std::ostringstream err_;
  system::FakeClock clock_;
  log::Logger logger_{err_, clock_, [] { return false; }};
};

TEST_F(Exchange, EachEndpointGetsItsMethodPathHeaderAndBody) {
  createDb1();
  auto http = client();
  const msgs::RequestHeader header{.Name = "db1", .Namespace = "vexa"};
  struct Case {
    std::string path;
    std::function<CallResult()> call;
    std::string body;
  };
  const Case cases[] = {
      {"/clusters/scale",
       [&] {
         return ScaleCluster(*http, base_, {.Name = "db1", .Namespace = "vexa", .StandbyCount = 2}, logger_);
       },
       R"({"Name":"db1","Namespace":"vexa","StandbyCount":2})"},
      {"/clusters/backup",
       [&] {
         return BackupCluster(*http, base_,
                              {.RequestHeader = header, .Method = "krel", .NumBackupsToKeep = 2}, logger_);
       },
       R"({"Name":"db1","Namespace":"vexa","Method":"krel","Schedule":"","CompressBackup":false,"NumBackupsToKeep":2})"},
      {"/backups/show", [&] { return ShowBackup(*http, base_, header, logger_); },
       R"({"Name":"db1","Namespace":"vexa"})"},
      {"/clusters/show", [&] { return show(*http, base_); },
       R"({"Name":"db1","Namespace":"vexa","OutputFormat":"yaml","GetCredentials":false,"SuppressLogs":false})"},
      {"/clusters/delete",
       [&] {
         return DeleteCluster(*http, base_, {.Name = "db1", .Namespace = "vexa", .DeleteData = true},
                              logger_);
       },
       R"({"Name":"db1","Namespace":"vexa","DeleteData":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.clearReceived();
    const CallResult result = c.call();
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.response.Status.Code, "ok") << result.response.Status.Msg;
    const auto received = server_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, c.path);
    EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(received[0].headers.at("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(received[0].headers.count("expect"), 0u);
    EXPECT_EQ(received[0].body, c.body);
    EXPECT_THAT(received[0].clientSubject, HasSubstr("vexactl"));  // the client certificate was presented
  }
  // Restore needs a backup id that exists; a refusal still comes back as a decoded answer.
  const CallResult restore =
      RestoreCluster(*http, base_, {.RequestHeader = header, .BackupId = "nosuch"}, logger_);
  EXPECT_EQ(restore.error, std::nullopt);
  EXPECT_NE(restore.response.Status.Code, "ok");
  EXPECT_EQ(
      server_.received().back().body,
      R"({"Name":"db1","Namespace":"vexa","RestoreFile":"","BackupId":"nosuch","RestoreTimestamp":""})");
}

TEST_F(Exchange, StatusMapping) {
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {{201, "Invalid Status Code: 201\n"}, {204, "Invalid Status Code: 204\n"},
                        {302, "Invalid Status Code: 302\n"}, {404, "Invalid Status Code: 404\n"},
                        {500, "Invalid Status Code: 500\n"}, {401, "Authentication Failed: 401\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.answerNextWithStatus(1, c.status, R"({"Code":"ok","Msg":"lost","Results":["x"]})");
    const CallResult result = show(base_);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.response, msgs::ClusterResponse{});  // the body is never read
  }
  EXPECT_THAT(err_.str(), ::testing::IsEmpty());  // debug lines only at debug level
}

TEST_F(Exchange, AnswerBodies) {
  struct Case {
    std::string label;
    std::string raw;
    std::optional<std::string> error;
    msgs::ClusterResponse response;
  };
  const auto answer = [](const std::string& body, std::size_t declared) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(declared) + "\r\n\r\n" + body;
  };
  const std::string ok = R"({"Results":["a","b"],"Code":"ok","Msg":"","extra":{"x":[1]}})";
  const Case cases[] = {
      {"decoded with extra keys",
       answer(ok, ok.size()),
       std::nullopt,
       {.Results = std::vector<std::string>{"a", "b"}, .Status = {.Code = "ok"}}},
      {"two values", answer(R"({"Code":"ok"}{"Code":"no"})", 26), std::nullopt, {.Status = {.Code = "ok"}}},
      {"empty body", answer("", 0), "EOF", {}},
      {"truncated body", answer(R"({"Results":["a"],"Co)", 60), "unexpected EOF", {}},
      {"nothing after the status line", answer("", 60), "unexpected EOF", {}},
      {"not JSON", answer("<html>", 6), "invalid character '<' looking for beginning of value", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.answerNextWithRaw(1, c.raw);
    const CallResult result = show(base_);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.response, c.response);
  }
}

TEST_F(Exchange, NoResponseAtAllIsMarkedNull) {
  auto http = client();
  server_.dropNextConnections(1);
  const CallResult dropped = show(*http, base_);
  EXPECT_EQ(dropped.response.Status.Code, "null");
  EXPECT_EQ(dropped.response.Status.Msg, "");
  EXPECT_THAT(dropped.error.value_or(""), StartsWith("Post " + base_ + "/clusters/show: "));

  server_.stopListening();
  const CallResult refused = show(*http, base_);
  EXPECT_EQ(refused.response.Status.Code, "null");
  EXPECT_THAT(refused.error.value_or(""), StartsWith("Post " + base_ + "/clusters/show: "));

  // A password in the URL's user part is not shown.
  const std::string withUser = "https://admin:hunter2@127.0.0.1:" + std::to_string(server_.port());
  const CallResult masked = show(*http, withUser);
  EXPECT_THAT(
      masked.error.value_or(""),
      StartsWith("Post https://admin:***@127.0.0.1:" + std::to_string(server_.port()) + "/clusters/show: "));
  EXPECT_THAT(masked.error.value_or(""), ::testing::Not(HasSubstr("hunter2")));

  // Nor when the URL does not even parse.
  const CallResult unparsed = show(*http, "https://admin:hunter2@my host:1");
  EXPECT_THAT(unparsed.error.value_or(""), StartsWith("parse https://admin:***@my host:1/clusters/show: "));
  EXPECT_THAT(unparsed.error.value_or(""), ::testing::Not(HasSubstr("hunter2")));
}

TEST(ExchangeUrl, ErrorsNameNoCharacterOfAPassword) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"https://admin:s3cr%zzet@apiserver:8443",
       "parse https://admin:***@apiserver:8443: invalid character in URL"},
      {"https://admin:pass word@apiserver:8443",
       "parse https://admin:***@apiserver:8443: invalid character in URL"},
      {"https://apiserver:8443/a%zz",
       "parse https://apiserver:8443/a%zz: invalid character \"z\" at offset 25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const RequestUrl checked = checkUrl(c.url);
    EXPECT_EQ(checked.parseError, c.error);
  }
}

TEST_F(Exchange, BaseUrlIsJoinedAsText) {
  createDb1();
  const CallResult slash = show(base_ + "/");
  EXPECT_EQ(server_.received().back().target, "//clusters/show");
  EXPECT_EQ(slash.error, "Invalid Status Code: 404\n");

  const std::string port = std::to_string(server_.port());
  const CallResult hostFirst = show("localhost:" + port);
  EXPECT_EQ(hostFirst.response.Status.Code, "null");
  EXPECT_EQ(hostFirst.error,
            "Post localhost:" + port + "/clusters/show: unsupported protocol scheme \"localhost\"");

  const CallResult addressFirst = show("127.0.0.1:" + port);
  EXPECT_EQ(addressFirst.response.Status.Code, "");
  EXPECT_EQ(addressFirst.error,
            "parse 127.0.0.1:" + port + "/clusters/show: first path segment in URL cannot contain colon");

  const CallResult blank = show("https://my host:" + port);
  EXPECT_EQ(blank.response.Status.Code, "");
  EXPECT_THAT(blank.error.value_or(""), StartsWith("parse https://my host:" + port + "/clusters/show: "));
}

TEST_F(Exchange, TrustIsLimitedToThePool) {
  const CallResult foreign = show(*client(tls::certPoolFromPem(foreignCa().certPem)), base_);
  EXPECT_EQ(foreign.response.Status.Code, "null");
  EXPECT_THAT(foreign.error.value_or(""), StartsWith("Post " + base_ + "/clusters/show: "));

  const CallResult empty = show(*client(tls::CertPool{}), base_);
  EXPECT_EQ(empty.response.Status.Code, "null");

  // The sandbox's certificate names 127.0.0.1 and localhost; ::1 is neither... but a name it lacks is enough:
  // the same server reached under another host name fails the host check.
  EXPECT_TRUE(server_.received().empty());
}

class WrongHostExchange : public Exchange {
 protected:
  WrongHostExchange() : Exchange(sandbox::issueServer(sandboxCa(), {"apiserver.example"}, {"10.1.2.3"})) {}
};

TEST_F(WrongHostExchange, CertificateForAnotherHostFailsTheHandshake) {
  const CallResult result = show(base_);
  EXPECT_EQ(result.response.Status.Code, "null");
  EXPECT_THAT(result.error.value_or(""), StartsWith("Post " + base_ + "/clusters/show: "));
  EXPECT_TRUE(server_.received().empty());
}

TEST(ExchangeClientCertificate, SandboxRejectsClientsWithoutOrWithAForeignCertificate) {
  const sandbox::Issued server = sandbox::issueServer(sandboxCa(), {"localhost"}, {"127.0.0.1"});
  sandbox::Server sandbox({.certPem = server.certPem,
                           .keyPem = server.keyPem,
                           .clientCaPem = sandboxCa().certPem,
                           .recordRequests = true});
  ASSERT_EQ(sandbox.start(), std::nullopt);
  std::ostringstream err;
  system::FakeClock clock;
  log::Logger logger(err, clock, [] { return false; });
  const tls::CertPool pool = tls::certPoolFromPem(sandboxCa().certPem);
  for (const tls::Certificate& cert : {tls::Certificate{}, clientCertificate(foreignCa())}) {
    auto http = util::GetHttpClient(pool, cert, logger);
    const CallResult result =
        ShowBackup(*http, sandbox.baseUrl(), {.Name = "db1", .Namespace = "vexa"}, logger);
    EXPECT_EQ(result.response.Status.Code, "null");
    EXPECT_TRUE(result.error.has_value());
  }
  EXPECT_TRUE(sandbox.received().empty());
}

class PlainExchange : public Exchange {
 protected:
  PlainExchange() : Exchange(sandbox::issueServer(sandboxCa(), {"localhost"}, {"127.0.0.1"}), false) {}
};

TEST_F(PlainExchange, HttpWorksWithoutAClientCertificate) {
  auto http = util::GetHttpClient(tls::CertPool{}, tls::Certificate{}, logger_);
  ASSERT_THAT(base_, StartsWith("http://"));
  const CallResult result = ShowBackup(*http, base_, {.Name = "nosuch", .Namespace = "vexa"}, logger_);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(server_.received().size(), 1u);
}

TEST_F(Exchange, VersionOutcomes) {
  auto http = client();
  const VersionResult ok = ShowVersion(*http, base_, logger_);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(ok.response.Status.Code, "ok");
  EXPECT_FALSE(ok.response.Version.empty());
  EXPECT_EQ(server_.received().back().method, "GET");
  EXPECT_EQ(server_.received().back().target, "/version");
  EXPECT_EQ(server_.received().back().body, "");

  server_.answerNextWithStatus(1, 500, "{}");
  const VersionResult rejected = ShowVersion(*http, base_, logger_);
  EXPECT_EQ(rejected.error, "Invalid Status Code: 500\n");
  EXPECT_FALSE(rejected.undecodable);

  server_.answerNextWithStatus(1, 200, "not json");
  const VersionResult undecodable = ShowVersion(*http, base_, logger_);
  EXPECT_EQ(undecodable.error, "invalid character 'o' in literal null (expecting 'u')");
  EXPECT_TRUE(undecodable.undecodable);  // the operation prints its own line for it
  EXPECT_THAT(err_.str(), HasSubstr("level=info msg=\"response body of 8 bytes\\n\"\n"));
  EXPECT_THAT(err_.str(), HasSubstr("level=info msg=\"" + *undecodable.error + "\"\n"));

  server_.stopListening();
  const VersionResult unreachable =
      ShowVersion(*client(), base_, logger_);  // a client of its own: no kept connection
  EXPECT_THAT(unreachable.error.value_or(""), StartsWith("Get " + base_ + "/version: "));
  EXPECT_EQ(unreachable.response.Status.Code, "");  // no "null" marker for the version query
  EXPECT_FALSE(unreachable.undecodable);
}

TEST_F(Exchange, DebugLinesOfTheExchange) {
  logger_.setLevel(log::Level::Debug);
  auto http = client();
  ShowVersion(*http, base_, logger_);
  const std::string log = err_.str();
  EXPECT_THAT(log, HasSubstr("msg=\"setting up httpclient with TLS\""));
  EXPECT_THAT(log, HasSubstr("msg=\"ShowVersion called \""));
  EXPECT_THAT(log, HasSubstr("msg=\"" + base_ + "/version\"\n"));
  EXPECT_THAT(log, HasSubstr("msg=\"response: HTTP/1.1 200 OK"));
  EXPECT_THAT(log, HasSubstr("msg=\"http status code is 200\""));

  // The URL's password stays out of the log.
  err_.str("");
  const std::string withUser = "https://admin:hunter2@" + base_.substr(std::string("https://").size());
  ShowVersion(*http, withUser, logger_);
  EXPECT_THAT(err_.str(), HasSubstr("msg=\"https://admin:***@127.0.0.1:" + std::to_string(server_.port()) +
                                    "/version\"\n"));
  EXPECT_THAT(err_.str(), ::testing::Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace vexa::apiserver
