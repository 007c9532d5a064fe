#pragma once

// The query router of a cluster: PgBouncer from the distribution, in front of the cluster's primary on a port
// of its own, run as the servers' user. Clients log in with scram-sha-256 against the servers' own SCRAM
// secrets, and PgBouncer logs into the primary with the keys of that same exchange, so no password is stored
// anywhere in the clear. After a failover the configuration names the new primary and PgBouncer reloads it.
//
// Its files live in one private directory: pgbouncer.ini, users.txt (the SCRAM secrets, mode 0600) and
// pgbouncer.pid.

#include <optional>
#include <string>
#include <vector>

#include "sandbox/pg/child_process.h"

namespace vexa::sandbox {

// The PgBouncer program, or nullopt (and the reason) when it is not installed.
std::optional<std::string> findPgbouncer(std::string& reason);

struct RouterUser {
  std::string name;
  std::string scramSecret;
};

// users.txt: one '"name" "secret"' line each, inner double quotes doubled.
std::string routerAuthFile(const std::vector<RouterUser>& users);

class QueryRouter {
 public:
  QueryRouter(std::string program, std::optional<RunAs> runAs, std::string dir, std::string logFile);

  // Writes the configuration and the users, then starts PgBouncer and waits until it listens on `port`,
  // or, when it runs already, makes it reload. The reason when it fails.
  std::optional<std::string> run(int port, int primaryPort, const std::vector<RouterUser>& users) const;
  // Points the running router at another primary: clients reconnecting reach the new one.
  std::optional<std::string> follow(int port, int primaryPort) const;
  // Ends PgBouncer (and its client sessions) and waits for it; nothing when it does not run.
  void stop() const;
  bool running() const;

 private:
  std::optional<std::string> writeConfig(int port, int primaryPort) const;

  std::string program_;
  std::optional<RunAs> runAs_;
  std::string dir_;
  std::string logFile_;
};

}  // namespace vexa::sandbox
