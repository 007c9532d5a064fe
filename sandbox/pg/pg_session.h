#pragma once

// One libpq connection to a server, opened and driven without blocking past a deadline: a server that is
// stopped (SIGSTOP) or hung must not hold up the engine's thread longer than it asked for. Connection
// parameters travel as keyword and value arrays, statement values as parameters, so no connection string or
// statement is ever spliced together from outside text. Where a statement cannot take parameters (CREATE ROLE
// ... PASSWORD, ALTER SYSTEM) libpq itself quotes the value.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;  // libpq's PGconn; its header stays inside pg_session.cpp

namespace vexa::sandbox {

// A field of a result; nullopt is SQL NULL, distinct from the empty text.
using Field = std::optional<std::string>;
using FieldRow = std::vector<Field>;
using FieldRows = std::vector<FieldRow>;

struct PgTarget {
  std::string host{};  // a socket directory (it starts with '/') or an IP address
  int port = 0;
  std::string user{};
  std::string dbname = "postgres";
  std::string password{};  // empty: none is sent (trusted local connections)
  std::string applicationName = "vexa-sandbox";
};

// What a health probe learnt of a server: it answered and takes writes, it answered from recovery (a standby
// or a fenced server), or it did not answer within the deadline.
enum class Health { Writable, InRecovery, Silent };

class PgSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, giving up at `deadline`; nullopt and the reason (one line) when the server does not let us in.
  static std::optional<PgSession> open(const PgTarget& target, Clock::time_point deadline,
                                       std::string& reason);

  // The rows of one statement whose values are the parameters $1, $2, ...; nullopt and the server's reason
  // when it fails or the answer does not come within the session's time limit.
  std::optional<FieldRows> query(const std::string& sql, const std::vector<Field>& params,
                                 std::string& reason);
  // Runs a statement text without parameters, which may hold several statements; the reason when one fails.
  std::optional<std::string> execute(const std::string& sql);

  // "name" and 'text' quoted by libpq for a statement that takes no parameters; nullopt (and the reason) for
  // a text holding a NUL byte, which libpq would cut short.
  std::optional<std::string> identifier(std::string_view name, std::string& reason) const;
  std::optional<std::string> literal(std::string_view text, std::string& reason) const;
  // The SCRAM-SHA-256 verifier the server would store for `password` of `user`, with a fresh salt; libpq
  // normalises the password as the server does, so any password works.
  std::optional<std::string> scramVerifier(const std::string& password, const std::string& user,
                                           std::string& reason) const;

  // How long each later statement may take before the session gives up on it (and is closed).
  void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  bool connected() const { return connection_ != nullptr; }

 private:
  struct Closer {
    void operator()(pg_conn* connection) const;
  };
  explicit PgSession(pg_conn* connection) : connection_(connection) {}
  // Sends nothing itself: waits for and collects the results of what was sent.
  std::optional<FieldRows> collect(std::string& reason);
  std::string lost(const std::string& what);

  std::unique_ptr<pg_conn, Closer> connection_;
  std::chrono::milliseconds timeLimit_ = std::chrono::minutes(2);
};

// Whether the server answers within `deadline`, and whether it takes writes; returns by the deadline however
// the server behaves (the target's host must be a socket directory or an address: a name would be looked up
// without a deadline).
Health probeHealth(const PgTarget& target, std::chrono::milliseconds deadline);

}  // namespace vexa::sandbox
