#pragma once

// The PostgreSQL steps of a failover in a highly available cluster: how much WAL a standby holds, fencing the
// old primary, promoting a standby and pointing the others at it, and the synchronous-commit rule that keeps
// every acknowledged write on at least one standby.
//
// Why that rule: the primary waits at each commit until at least one standby has flushed the commit's WAL
// (synchronous_commit = on with synchronous_standby_names = 'ANY 1 (...)' over the cluster's servers). A
// write acknowledged to a client is therefore on some standby's disk, and the standby promoted is the one
// holding the most WAL, so it holds that write too. With one standby down the cluster keeps taking writes;
// with all of them down commits wait rather than be acknowledged unprotected.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_queries.h"

namespace vexa::sandbox {

// 'ANY 1 ("a", "b")' with each name double-quoted (names of the form ns/name/nodeK hold '/').
std::string synchronousStandbyNames(const std::vector<std::string>& names);

// A libpq connection string to 127.0.0.1:port as `user`, the password read from `passfile`; values quoted.
std::string replicationConninfo(int port, const std::string& user, const std::string& passfile);

struct WalPosition {
  int index = 0;  // nodeK
  int port = 0;
  std::uint64_t bytes = 0;  // WAL received (or replayed, whichever is further) since the start
};

// The standby holding the most WAL; of equals the first. nullopt for none.
std::optional<WalPosition> mostAdvanced(const std::vector<WalPosition>& standbys);

class FailoverSteps {
 public:
  FailoverSteps(const PgCommands& commands, const PgQueries& queries);

  // How far a standby has received or replayed WAL; nullopt (and the reason) when it does not answer as a
  // standby.
  std::optional<std::uint64_t> walPosition(int port, std::string& reason) const;
  // Makes sure the server of `dataDir` is down and can only ever start as a standby: an immediate shutdown
  // when it still runs (it may be hung rather than gone), a kill when that does not work, then
  // standby.signal, which keeps a started server in recovery and read-only.
  std::optional<std::string> fence(const std::string& dataDir) const;
  // Ends recovery on the standby and waits until it accepts writes.
  std::optional<std::string> promote(int port) const;
  // A replication slot on the primary for a standby, so that the primary keeps the WAL it still needs.
  std::optional<std::string> ensureSlot(int primaryPort, const std::string& slot) const;
  // Points a running standby at another primary through `slot`; the standby follows the new timeline.
  std::optional<std::string> follow(int standbyPort, const std::string& conninfo,
                                    const std::string& slot) const;
  // Sets synchronous_standby_names on a server and reloads it.
  std::optional<std::string> requireSynchronous(int port, const std::vector<std::string>& names) const;
  // Lets commits on a server wait for no standby again (a primary started alone from kept data).
  std::optional<std::string> allowAsynchronous(int port) const;

 private:
  std::optional<std::string> setAndReload(int port, const std::string& parameter,
                                          const std::string& value) const;

  const PgCommands& commands_;
  const PgQueries& queries_;
};

}  // namespace vexa::sandbox
