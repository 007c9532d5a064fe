/*
 * Brings a server's roles and one database to a wanted state over a single session. applyRoles
 * first quiets statement logging, then takes one snapshot of the catalogs through list, and
 * applyRole uses that snapshot to choose between creating and altering. The database comes last,
 * since its owner may be a role made just before. The first failing step ends the run with its
 * reason, and nothing here undoes the steps before it.
 */
#include "sandbox/pg/roles.h"

#include <set>

namespace vexa::sandbox {
namespace {

struct Present {
  std::set<std::string> roles;
  std::set<std::string> databases;
};

std::optional<std::string> list(PgSession& session, Present& present, std::string* version) {
  std::string reason;
  // The first column tags each row, so a single query fills both sets and the version.
  const auto rows = session.query(
      "SELECT 'role', rolname FROM pg_roles UNION ALL SELECT 'database', datname FROM pg_database "
      "UNION ALL SELECT 'version', current_setting('server_version')",
      {}, reason);
  if (!rows) return "listing the roles and databases: " + reason;
  for (const FieldRow& row : *rows) {
    if (row.size() != 2 || !row[0] || !row[1]) continue;
    if (*row[0] == "role") present.roles.insert(*row[1]);
    if (*row[0] == "database") present.databases.insert(*row[1]);
    if (*row[0] == "version" && version) *version = *row[1];
  }
  return std::nullopt;
}

// CREATE ROLE or ALTER ROLE: neither takes parameters, so the name and the verifier are quoted by libpq.
std::optional<std::string> applyRole(PgSession& session, const WantedRole& role, bool exists) {
  std::string reason;
  const auto name = session.identifier(role.name, reason);
  if (!name) return "role " + role.name + ": " + reason;
  std::string statement = std::string(exists ? "ALTER ROLE " : "CREATE ROLE ") + *name + " LOGIN";
  // Attributes are only ever added: an existing role that has REPLICATION keeps it when the flag
  // is false.
  if (role.replication) statement += " REPLICATION";
  if (!role.password.empty()) {
    const auto verifier = session.scramVerifier(role.password, role.name, reason);
    if (!verifier) return "the password of role " + role.name + ": " + reason;
    const auto literal = session.literal(*verifier, reason);
    if (!literal) return "the password of role " + role.name + ": " + reason;
    statement += " PASSWORD " + *literal;
  }
  if (auto failure = session.execute(statement)) {
    return std::string(exists ? "altering" : "creating") + " role " + role.name + ": " + *failure;
  }
  // The grant needs the role to exist, so it follows the statement above; repeating it for a
  // member only raises a notice.
  if (role.monitor) {
    if (auto failure = session.execute("GRANT pg_monitor TO " + *name)) {
      return "granting pg_monitor to " + role.name + ": " + *failure;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> applyRoles(PgSession& session, const WantedRoles& wanted, std::string* version) {
  // Neither a statement log nor the log line of a failed statement may show a password verifier.
  if (auto failure = session.execute("SET log_statement = 'none'; SET log_min_error_statement = 'panic'; "
                                     "SET log_min_duration_statement = -1")) {
    return "turning statement logging off: " + *failure;
  }
  Present present;
  if (auto failure = list(session, present, version)) return failure;
  for (const WantedRole& role : wanted.roles) {
    if (role.name.empty()) return std::string("a role needs a name");
    if (auto failure = applyRole(session, role, present.roles.contains(role.name))) return failure;
    // Recorded at once, so a list naming "app" twice sends CREATE ROLE, then ALTER ROLE; a second
    // CREATE would fail as a duplicate.
    present.roles.insert(role.name);
  }
  // A database already there is left as it is, and its owner is not compared with the wanted one.
  if (wanted.database.empty() || present.databases.contains(wanted.database)) return std::nullopt;
  std::string reason;
  const auto database = session.identifier(wanted.database, reason);
  // The owner is quoted only once the database name succeeded, so reason still holds the first
  // failure.
  const auto owner = database ? session.identifier(wanted.owner, reason) : std::nullopt;
  if (!database || !owner) return "database " + wanted.database + ": " + reason;
  // CREATE DATABASE refuses a transaction block, so it is a statement text of its own.
  if (auto failure = session.execute("CREATE DATABASE " + *database + " OWNER " + *owner)) {
    return "creating database " + wanted.database + ": " + *failure;
  }
  return std::nullopt;
}

}  // namespace vexa::sandbox
