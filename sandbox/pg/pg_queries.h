#pragma once

// Statements sent to a running server with psql over its private Unix socket, as the superuser (local
// connections are trusted there; the socket directory is reachable only by the servers' user and root).

#include <optional>
#include <string>
#include <vector>

#include "sandbox/pg/pg_commands.h"

namespace vexa::sandbox {

using Rows = std::vector<std::vector<std::string>>;

class PgQueries {
 public:
  PgQueries(const PgCommands& commands, std::string socketDir, std::string superuser);

  // The rows of a query written in this program (never one with outside values in it); fields are split at
  // '|'. nullopt, with the reason, when the server did not answer.
  std::optional<Rows> query(int port, const std::string& sql, std::string& reason) const;

  // Runs the statements of a file, stopping at the first error; the file may hold secrets, so statement
  // logging is off for the session before the file is read.
  ChildResult script(int port, const std::string& file) const;

  // Whether the server accepts connections.
  bool accepts(int port) const;

 private:
  std::vector<std::string> connection(int port) const;

  const PgCommands& commands_;
  std::string socketDir_;
  std::string superuser_;
};

}  // namespace vexa::sandbox
