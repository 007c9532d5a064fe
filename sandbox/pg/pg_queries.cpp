/*
 * Answers questions about a local server by connecting to its socket directory as the superuser,
 * with the port choosing the server. Each query opens a session of its own, so settings or an open
 * transaction do not carry over to the next; callers who need that hold one from session(). Probes
 * use the same target.
 */
#include "sandbox/pg/pg_queries.h"

namespace vexa::sandbox {
namespace {

// As long as psql was given (PGCONNECT_TIMEOUT=5): a server that has just started may be slow to take a
// connection.
constexpr auto kConnectWait = std::chrono::seconds(5);

}  // namespace

// The commands are not kept, so they need not outlive this object.
PgQueries::PgQueries(const PgCommands& /*commands*/, std::string socketDir, std::string superuser)
    : socketDir_(std::move(socketDir)), superuser_(std::move(superuser)) {}

PgTarget PgQueries::target(int port) const { return {.host = socketDir_, .port = port, .user = superuser_}; }

std::optional<PgSession> PgQueries::session(int port, std::string& reason) const {
  return PgSession::open(target(port), PgSession::Clock::now() + kConnectWait, reason);
}

std::optional<Rows> PgQueries::query(int port, const std::string& sql, std::string& reason) const {
  return query(port, sql, {}, reason);
}

std::optional<Rows> PgQueries::query(int port, const std::string& sql, const std::vector<Field>& params,
                                     std::string& reason) const {
  auto connected = session(port, reason);
  if (!connected) return std::nullopt;
  auto fields = connected->query(sql, params, reason);
  if (!fields) return std::nullopt;
  // A statement that yields no rows returns an empty list, which callers can tell from the nullopt
  // of a failure.
  Rows rows;
  rows.reserve(fields->size());
  for (FieldRow& row : *fields) {
    std::vector<std::string>& out = rows.emplace_back();
    out.reserve(row.size());
    for (Field& field : row) out.push_back(field ? std::move(*field) : std::string());
  }
  return rows;
}

bool PgQueries::accepts(int port) const {
  return probe(port, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectWait)) != Health::Silent;
}

Health PgQueries::probe(int port, std::chrono::milliseconds deadline) const {
  return probeHealth(target(port), deadline);
}

}  // namespace vexa::sandbox
