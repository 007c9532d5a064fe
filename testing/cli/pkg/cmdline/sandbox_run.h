#pragma once

// Whole runs of vexactl, through run() with the real operations, against an in-process sandbox apiserver over
// real mutual TLS: a working directory with certificates and a .vexaconfig, captured output, and pauses that
// are recorded instead of slept.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/pkg/apiserver/cluster.h"
#include "cli/pkg/cmdline/run.h"
#include "cli/pkg/util/httpclient.h"
#include "platform/log/logger.h"
#include "testing/platform/system/fake_environment.h"
#include "platform/tls/material.h"
#include "sandbox/program/certs.h"
#include "sandbox/http/server.h"

namespace vexa::cmdline {

class SandboxRun {
 public:
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::chrono::seconds> pauses;
  };

  explicit SandboxRun(std::string passphrase = "sandbox passphrase", sandbox::CredentialFault fault = {})
      : passphrase_(std::move(passphrase)), server_(serverOptions(passphrase_, fault)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexactl-run-XXXXXX").string();
    directory_ = mkdtemp(pattern.data());
    EXPECT_EQ(server_.start(), std::nullopt);
    write("ca.pem", authority().certPem);
    const sandbox::Issued client = sandbox::issueClient(authority(), "vexactl");
    write("client.pem", client.certPem);
    write("client-key.pem", client.keyPem);
    write(".vexaconfig",
          "apiserverurl: " + server_.baseUrl() +
              "\nnamespace: vexa\ncacert: ca.pem\nclientcert: client.pem\nclientkey: client-key.pem\n" +
              "credentialpassphrase: \"" + passphrase_ + "\"\n");
  }
  ~SandboxRun() { std::filesystem::remove_all(directory_); }
  SandboxRun(const SandboxRun&) = delete;
  SandboxRun& operator=(const SandboxRun&) = delete;

  // One run of vexactl with these words; onPause (if set) is called after each recorded pause.
  Outcome vexactl(const std::vector<std::string>& words,
                  std::map<std::string, std::string, std::less<>> variables = {}) {
    system::FakeEnvironment fake;
    fake.workingDirectory = directory_;
    fake.variables = std::move(variables);
    fake.sleeper.onPause = onPause;
    fake.outIsTerminal = outIsTerminal || onTerminal;
    fake.errIsTerminal = onTerminal;
    const system::Environment faked = fake.environment();
    // A terminal shows both streams on one screen: out then holds what the user saw.
    system::Environment environment{.out = faked.out,
                                    .err = onTerminal ? faked.out : faked.err,
                                    .variable = faked.variable,
                                    .workingDirectory = faked.workingDirectory,
                                    .errIsTerminal = faked.errIsTerminal,
                                    .outIsTerminal = faked.outIsTerminal,
                                    .clock = faked.clock,
                                    .sleeper = faked.sleeper};
    Outcome outcome;
    outcome.status = run(words, environment);
    outcome.out = fake.out.str();
    outcome.err = fake.err.str();
    outcome.pauses = fake.sleeper.pauses;
    return outcome;
  }

  void write(const std::string& name, const std::string& contents) const {
    std::ofstream(directory_ / name, std::ios::binary | std::ios::trunc) << contents;
  }
  std::string read(const std::string& name) const {
    std::ifstream file(directory_ / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  const std::filesystem::path& directory() const { return directory_; }

  // Creates a cluster straight through the API client with the run's certificates, so that operations on an
  // existing cluster can be tried before (and apart from) vexactl's own create. The request is then forgotten
  // by received().
  void createCluster(const std::string& name, const std::string& namespaceName = "vexa") {
    std::ostringstream sink;
    system::SystemClock clock;
    log::Logger logger(sink, clock, [] { return false; });
    auto cert = tls::x509KeyPair(read("client.pem"), read("client-key.pem"));
    ASSERT_TRUE(std::holds_alternative<tls::Certificate>(cert)) << std::get<std::string>(cert);
    const std::unique_ptr<util::HttpClient> client =
        util::GetHttpClient(tls::certPoolFromPem(read("ca.pem")), std::get<tls::Certificate>(cert), logger);
    msgs::CreateClusterRequest request{.Name = name, .Namespace = namespaceName};
    request.Spec.Database.Image = "vexa-db";
    request.Spec.Database.ImageTag = "1";
    const apiserver::CallResult result =
        apiserver::CreateCluster(*client, server_.baseUrl(), request, logger);
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_EQ(result.response.Status.Code, "ok") << result.response.Status.Msg;
    server_.clearReceived();
  }
  sandbox::Server& server() { return server_; }
  const std::string& passphrase() const { return passphrase_; }

  std::function<void(std::size_t pauseCount)> onPause;
  // Whether the runs' standard output counts as a terminal.
  bool outIsTerminal = false;
  // Standard error is a terminal, and standard output goes to the same screen.
  bool onTerminal = false;

 private:
  static const sandbox::Issued& authority() {
    static const sandbox::Issued ca = sandbox::makeCa("sandbox CA");
    return ca;
  }
  static sandbox::ServerOptions serverOptions(const std::string& passphrase, sandbox::CredentialFault fault) {
    static const sandbox::Issued server = sandbox::issueServer(authority(), {"localhost"}, {"127.0.0.1"});
    return {.certPem = server.certPem,
            .keyPem = server.keyPem,
            .clientCaPem = authority().certPem,
            .credentialPassphrase = passphrase,
            .credentialFault = fault,
            .recordRequests = true};
  }

  std::string passphrase_;
  sandbox::Server server_;
  std::filesystem::path directory_;
};

}  // namespace vexa::cmdline
