#pragma once

// Statements sent to a running server over its private Unix socket, as the superuser (local connections are
// trusted there; the socket directory is reachable only by the servers' user and root), through libpq in this
// process: no program is started per query, and values travel as parameters.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_session.h"

namespace vexa::sandbox {

// Rows of text; a NULL reads as the empty text here (PgSession::query tells them apart).
using Rows = std::vector<std::vector<std::string>>;

class PgQueries {
 public:
  PgQueries(const PgCommands& commands, std::string socketDir, std::string superuser);

  // The rows of a query, each field exactly as the server sent it. nullopt, with the reason, when the server
  // did not answer or refused.
  std::optional<Rows> query(int port, const std::string& sql, std::string& reason) const;
  // The same with values as the parameters $1, $2, ... of the statement.
  std::optional<Rows> query(int port, const std::string& sql, const std::vector<Field>& params,
                            std::string& reason) const;

  // A session of its own, for several statements over one connection; nullopt and the reason when the server
  // does not let us in within a few seconds.
  std::optional<PgSession> session(int port, std::string& reason) const;

  // Whether the server answers at all (writable or in recovery), waiting a few seconds at most.
  bool accepts(int port) const;
  // Whether the server answers within `deadline`, and whether it takes writes; the failover watcher's probe.
  Health probe(int port, std::chrono::milliseconds deadline) const;

  PgTarget target(int port) const;

 private:
  std::string socketDir_;
  std::string superuser_;
};

}  // namespace vexa::sandbox
