#pragma once

// A scratch PostgreSQL server for the tests of the PostgreSQL side: its own data directory, private socket
// directory and port, run as the servers' user when the test runs as root, trusted over the socket and
// scram-sha-256 over TCP, as the local engine sets its servers up. Without PostgreSQL the tests skip.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "sandbox/engine/local/port_pool.h"
#include "sandbox/pg/child_process.h"
#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_queries.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {

class ScratchServerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSuperuser = "boss";

  void SetUp() override {
    std::string reason;
    const std::string bindir = findPgBindir("", reason).value_or("");
    if (bindir.empty()) GTEST_SKIP() << reason;
    std::optional<RunAs> runAs;
    if (::geteuid() == 0) {
      runAs = lookupUser("postgres", reason);
      if (!runAs) GTEST_SKIP() << reason;
    }
    commands_.emplace(bindir, runAs);
    std::string pattern = "/tmp/vexa-pg-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);  // the servers' user must get through to the directories below
    // Ports of the test's own, apart from the local engine tests' (30000 and up).
    const int base = 20000 + static_cast<int>(::getpid() % 400) * 25;
    port_ = choosePort(0, {base, base + 24}, {}).value_or(0);
    ASSERT_NE(port_, 0) << "no free port in " << base << "-" << base + 24;
    for (const std::string& dir : {socketDir(), dataDir(), root_ + "/logs"}) {
      ASSERT_FALSE(makePrivateDirectory(dir, runAs));
    }
    ChildResult made = commands_->initdb(dataDir(), kSuperuser, "C.UTF-8", {});
    ASSERT_TRUE(made.ok()) << made.describe();
    ASSERT_FALSE(appendToFile(dataDir() + "/postgresql.conf",
                              "listen_addresses = '127.0.0.1'\nport = " + std::to_string(port_) +
                                  "\nunix_socket_directories = '" + socketDir() +
                                  "'\nunix_socket_permissions = 0700\npassword_encryption = 'scram-sha-256'\n"
                                  // Every statement logged, unless a session turns that off.
                                  "log_statement = 'all'\nfsync = off\n"));
    start();
    queries_.emplace(*commands_, socketDir(), kSuperuser);
  }

  void TearDown() override {
    if (commands_ && commands_->running(dataDir())) {
      resume();
      commands_->run({"pg_ctl", "stop", "--pgdata=" + dataDir(), "--mode=immediate", "--wait", "--silent"});
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void start() {
    ChildResult started = commands_->start(dataDir(), logFile());
    ASSERT_TRUE(started.ok()) << started.describe() << "\n" << log();
  }
  void stop() {
    ChildResult stopped = commands_->stop(dataDir());
    ASSERT_TRUE(stopped.ok()) << stopped.describe();
  }

  // SIGSTOP and SIGCONT of the postmaster: a server that is there but does not answer.
  pid_t postmaster() const {
    std::ifstream in(dataDir() + "/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  void pause() {
    paused_ = postmaster();
    ASSERT_GT(paused_, 0);
    ASSERT_EQ(::kill(paused_, SIGSTOP), 0);
  }
  void resume() {
    if (paused_ > 0) ::kill(paused_, SIGCONT);
    paused_ = 0;
  }

  std::string log() const {
    std::ifstream in(logFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dataDir() const { return root_ + "/data"; }
  std::string socketDir() const { return root_ + "/run"; }
  std::string logFile() const { return root_ + "/logs/server.log"; }

  std::optional<PgCommands> commands_;
  std::optional<PgQueries> queries_;
  std::string root_;
  int port_ = 0;

 private:
  pid_t paused_ = 0;
};

}  // namespace vexa::sandbox
