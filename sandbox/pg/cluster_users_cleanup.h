#pragma once

// For tests: the system users that the clusters of a scratch directory made go with it, so that test runs do
// not pile users up in /etc/passwd (system user ids are a small range). What still runs as such a user (a
// server a test stopped with SIGSTOP, a killed sandbox's servers) is killed first: it is the test's own.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/pg/cluster_users.h"

namespace vexa::sandbox {

// The lines of what could not be removed; empty when every user under `dir` is gone.
inline std::vector<std::string> removeTestClusterUsers(const std::string& dir) {
  std::vector<std::string> problems;
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (const SystemUser& user : systemUsers()) {
    if (!isClusterUser(user) || !user.home.starts_with(prefix)) continue;
    for (int round = 0; round < 200; ++round) {
      const std::vector<pid_t> running = processesOf(user.uid);
      if (running.empty()) break;
      for (pid_t pid : running) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (auto kept = removeClusterUser(user.name)) problems.push_back(*kept);
  }
  return problems;
}

}  // namespace vexa::sandbox
