#pragma once

// What the tests of the local engine share: a scratch directory that the servers' user can enter, ports of
// the test's own, engines that log into the test and are stopped at its end, a cluster request, the state
// that show tells, and psql as a user of the cluster would run it. Without PostgreSQL the tests skip.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/pg/child_process.h"
#include "sandbox/pg/cluster_users_cleanup.h"
#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {

// The port at the end of an answer line such as "Primary on 127.0.0.1:54400".
inline int portOf(const std::string& line) { return std::stoi(line.substr(line.rfind(':') + 1)); }

class LocalEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    bindir_ = findPgBindir("", reason).value_or("");
    if (bindir_.empty()) GTEST_SKIP() << reason;
    std::string pattern = "/tmp/vexa-local-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    // The servers' user must get through to the data directory below.
    ::chmod(root_.c_str(), 0755);
    // Ports of its own, so that tests running side by side rarely meet (a port taken all the same is
    // skipped).
    const int base = 30000 + static_cast<int>(::getpid() % 600) * 50;
    ports_ = {base, base + 49};
  }
  void TearDown() override {
    for (auto& engine : engines_) engine->stop();
    engines_.clear();
    if (root_.empty()) return;
    for (const std::string& problem : removeTestClusterUsers(root_)) ADD_FAILURE() << problem;
    std::filesystem::remove_all(root_);
  }

  // An engine over the test's data directory; the default range is the test's own ports.
  LocalEngine& engine(PortRange ports = {}) {
    LocalEngineSettings settings{.dataDir = root_ + "/data",
                                 .pgBindir = {},
                                 .pgUser = "postgres",
                                 .credentialPassphrase = kPassphrase,
                                 .ports = ports.first == PortRange{}.first ? ports_ : ports,
                                 .persist = [this](const std::string& state) -> std::optional<std::string> {
                                   std::lock_guard lock(mutex_);
                                   stored_ = state;
                                   return std::nullopt;
                                 },
                                 .log =
                                     [this](std::string_view line) {
                                       std::lock_guard lock(mutex_);
                                       logged_ += std::string(line) + "\n";
                                     }};
    auto made = LocalEngine::make(settings);
    if (auto* reason = std::get_if<std::string>(&made)) {
      ADD_FAILURE() << *reason;
      std::abort();
    }
    engines_.push_back(std::move(std::get<std::unique_ptr<LocalEngine>>(made)));
    return *engines_.back();
  }

  // What the engines logged and the state they stored last (they may write from their own threads).
  std::string logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }
  std::string stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }

  // A cluster of the database app owned by appuser (password app-secret) in namespace vexa.
  static msgs::CreateClusterRequest createRequest(std::string name, int standbys) {
    msgs::CreateClusterRequest request{.Name = std::move(name), .Namespace = "vexa"};
    kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
    database.Image = "vexa/server";
    database.ImageTag = "15";
    database.StandbyCount = standbys;
    database.Name = "app";
    database.User = "appuser";
    database.Password = "app-secret";
    database.CorvanPassword = "corvan-secret";
    return request;
  }

  // The state show tells, its message in `message`; "(Msg)" when show refuses.
  static std::string state(LocalEngine& engine, const std::string& name, std::string* message = nullptr) {
    msgs::ClusterResponse shown = engine.show({.RequestHeader = {name, "vexa"}, .OutputFormat = "json"});
    if (shown.Status.Code != "ok" || !shown.Results || shown.Results->empty())
      return "(" + shown.Status.Msg + ")";
    kvr::v1::VexaCluster resource;
    if (codec::readJson(shown.Results->front(), resource)) return "(undecodable)";
    if (message) *message = resource.Status.Message;
    return resource.Status.State.value;
  }

  // psql over TCP to the database app with a password from a file of mode 0600, as a user of the cluster
  // would connect; `tag` names the file, so that psql can run on several threads at once.
  ChildResult psql(int port, const std::string& user, const std::string& password, const std::string& sql,
                   const std::string& tag = "main") {
    const std::string passfile = root_ + "/client-" + tag + ".pass";
    EXPECT_FALSE(writePrivateFile(passfile, passfileLine("127.0.0.1", port, user, password), std::nullopt));
    return runChild({.argv = {bindir_ + "/psql", "--no-psqlrc", "--no-password", "--host=127.0.0.1",
                              "--port=" + std::to_string(port), "--username=" + user, "--dbname=app",
                              "--tuples-only", "--no-align", "--set=ON_ERROR_STOP=1", "--command=" + sql},
                     .env = {"PGPASSFILE=" + passfile, "PGCONNECT_TIMEOUT=5"},
                     .runAs = {},
                     .workingDirectory = {}});
  }

  static constexpr const char* kPassphrase = "test passphrase";
  std::string bindir_;
  std::string root_;
  PortRange ports_{};
  std::vector<std::unique_ptr<LocalEngine>> engines_;

 private:
  std::mutex mutex_;
  std::string stored_;
  std::string logged_;
};

}  // namespace vexa::sandbox
