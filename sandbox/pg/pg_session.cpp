#include "sandbox/pg/pg_session.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <climits>

namespace vexa::sandbox {
namespace {

using std::chrono::milliseconds;

// libpq's messages run over several lines (a hint, the socket tried); an error text here is one line.
std::string oneLine(const char* message) {
  std::string out;
  bool space = false;
  for (const char* c = message ? message : ""; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r' || *c == '\t' || *c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *c;
  }
  return out.empty() ? "unknown libpq error" : out;
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until the connection's socket can be read (or written) or the deadline passes.
Wait waitFor(PGconn* connection, bool write, PgSession::Clock::time_point deadline) {
  const int fd = PQsocket(connection);
  if (fd < 0) return Wait::Failed;
  pollfd entry{.fd = fd, .events = static_cast<short>(write ? POLLOUT : POLLIN), .revents = 0};
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - PgSession::Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return Wait::Ready;
    if (ready < 0 && errno != EINTR) return Wait::Failed;
  }
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

FieldRows readRows(const PGresult* result) {
  FieldRows rows;
  const int count = PQntuples(result);
  const int fields = PQnfields(result);
  rows.reserve(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    FieldRow& out = rows.emplace_back();
    for (int field = 0; field < fields; ++field) {
      if (PQgetisnull(result, row, field)) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(PQgetvalue(result, row, field),
                                     static_cast<std::size_t>(PQgetlength(result, row, field))));
      }
    }
  }
  return rows;
}

std::string resultError(const PGresult* result) {
  // The primary message alone: the full text repeats it with detail and context over several lines.
  if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return oneLine(primary);
  return oneLine(PQresultErrorMessage(result));
}

// A libpq-allocated text as a string, freed.
std::optional<std::string> taken(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  PQfreemem(text);
  return out;
}

}  // namespace

void PgSession::Closer::operator()(pg_conn* connection) const { PQfinish(connection); }

std::optional<PgSession> PgSession::open(const PgTarget& target, Clock::time_point deadline,
                                         std::string& reason) {
  const std::string port = std::to_string(target.port);
  // Every setting that matters is given, so neither the environment (PGOPTIONS, PGSSLMODE, ...) nor a service
  // file changes where or how we connect. An empty value (no password) is skipped by libpq. search_path is
  // emptied as libpq's manual advises, so no object of a user's schema can stand in for a catalogue one.
  const char* const keys[] = {
      "host",    "port",    "user",       "dbname",          "password", "application_name",
      "options", "sslmode", "gssencmode", "client_encoding", nullptr};
  const char* const values[] = {target.host.c_str(),
                                port.c_str(),
                                target.user.c_str(),
                                target.dbname.c_str(),
                                target.password.c_str(),
                                target.applicationName.c_str(),
                                "-csearch_path=",
                                "disable",
                                "disable",
                                "UTF8",
                                nullptr};
  std::unique_ptr<pg_conn, Closer> connection(PQconnectStartParams(keys, values, 0));
  if (!connection) {
    reason = "libpq could not allocate a connection";
    return std::nullopt;
  }
  // libpq's manual: start as if PQconnectPoll had asked to write, then do what each call asks.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  if (PQstatus(connection.get()) == CONNECTION_BAD) state = PGRES_POLLING_FAILED;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      reason = oneLine(PQerrorMessage(connection.get()));
      return std::nullopt;
    }
    const Wait waited = waitFor(connection.get(), state == PGRES_POLLING_WRITING, deadline);
    if (waited == Wait::TimedOut) {
      reason = "the server on port " + port + " did not let us in in time";
      return std::nullopt;
    }
    if (waited == Wait::Failed) {
      reason = "waiting for the server on port " + port + ": " + oneLine(PQerrorMessage(connection.get()));
      return std::nullopt;
    }
    state = PQconnectPoll(connection.get());
  }
  // libpq prints the server's notices (a role already a member, say) on standard error: the sandbox's own
  // output is not the place for them.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  return PgSession(connection.release());
}

std::string PgSession::lost(const std::string& what) {
  // The connection is in an unknown state half-way through an exchange: it is never used again.
  connection_.reset();
  return what;
}

std::optional<FieldRows> PgSession::collect(std::string& reason) {
  PGconn* connection = connection_.get();
  const Clock::time_point deadline = Clock::now() + timeLimit_;
  FieldRows rows;
  std::optional<std::string> failure;
  for (;;) {
    while (PQisBusy(connection)) {
      const Wait waited = waitFor(connection, false, deadline);
      if (waited == Wait::TimedOut) {
        reason = lost("the server did not answer within " + std::to_string(timeLimit_.count()) + " ms");
        return std::nullopt;
      }
      if (waited == Wait::Failed || !PQconsumeInput(connection)) {
        reason = lost(oneLine(PQerrorMessage(connection)));
        return std::nullopt;
      }
    }
    Result result(PQgetResult(connection));
    if (!result) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_TUPLES_OK:
        rows = readRows(result.get());
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        reason = lost("the statement began a COPY, which this session does not do");
        return std::nullopt;
      default:
        // The first error tells; later statements of the text did not run.
        if (!failure) failure = resultError(result.get());
        break;
    }
  }
  if (failure) {
    reason = *failure;
    return std::nullopt;
  }
  return rows;
}

std::optional<FieldRows> PgSession::query(const std::string& sql, const std::vector<Field>& params,
                                          std::string& reason) {
  if (!connection_) {
    reason = "the session is closed";
    return std::nullopt;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Field& param : params) {
    // A text parameter ends at its first NUL byte: refused rather than cut short.
    if (param && holdsNul(*param)) {
      reason = "a value holds a NUL byte";
      return std::nullopt;
    }
    values.push_back(param ? param->c_str() : nullptr);
  }
  if (!PQsendQueryParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0)) {
    reason = lost(oneLine(PQerrorMessage(connection_.get())));
    return std::nullopt;
  }
  return collect(reason);
}

std::optional<std::string> PgSession::execute(const std::string& sql) {
  if (!connection_) return std::string("the session is closed");
  if (!PQsendQuery(connection_.get(), sql.c_str())) return lost(oneLine(PQerrorMessage(connection_.get())));
  std::string reason;
  if (!collect(reason)) return reason;
  return std::nullopt;
}

std::optional<std::string> PgSession::identifier(std::string_view name, std::string& reason) const {
  if (!connection_ || holdsNul(name)) {
    reason = connection_ ? "the name holds a NUL byte" : "the session is closed";
    return std::nullopt;
  }
  auto quoted = taken(PQescapeIdentifier(connection_.get(), name.data(), name.size()));
  if (!quoted) reason = oneLine(PQerrorMessage(connection_.get()));
  return quoted;
}

std::optional<std::string> PgSession::literal(std::string_view text, std::string& reason) const {
  if (!connection_ || holdsNul(text)) {
    reason = connection_ ? "the value holds a NUL byte" : "the session is closed";
    return std::nullopt;
  }
  auto quoted = taken(PQescapeLiteral(connection_.get(), text.data(), text.size()));
  if (!quoted) reason = oneLine(PQerrorMessage(connection_.get()));
  return quoted;
}

std::optional<std::string> PgSession::scramVerifier(const std::string& password, const std::string& user,
                                                    std::string& reason) const {
  if (!connection_ || holdsNul(password) || holdsNul(user)) {
    reason = connection_ ? "the password or the role name holds a NUL byte" : "the session is closed";
    return std::nullopt;
  }
  auto verifier =
      taken(PQencryptPasswordConn(connection_.get(), password.c_str(), user.c_str(), "scram-sha-256"));
  // libpq's message names the failure (out of memory, say), never the password.
  if (!verifier) reason = "making a password verifier: " + oneLine(PQerrorMessage(connection_.get()));
  return verifier;
}

Health probeHealth(const PgTarget& target, milliseconds deadline) {
  const PgSession::Clock::time_point end = PgSession::Clock::now() + deadline;
  std::string reason;
  auto session = PgSession::open(target, end, reason);
  if (!session) return Health::Silent;
  session->setTimeLimit(std::chrono::ceil<milliseconds>(end - PgSession::Clock::now()));
  const auto rows = session->query("SELECT pg_is_in_recovery()", {}, reason);
  if (!rows || rows->size() != 1 || rows->front().size() != 1) return Health::Silent;
  const Field& inRecovery = rows->front().front();
  if (inRecovery == "f") return Health::Writable;
  return inRecovery == "t" ? Health::InRecovery : Health::Silent;
}

}  // namespace vexa::sandbox
