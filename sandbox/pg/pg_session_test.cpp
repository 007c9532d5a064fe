#include "sandbox/pg/pg_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "sandbox/pg/pg_queries.h"
#include "sandbox/pg/roles.h"
#include "sandbox/pg/scratch_server_fixture.h"

namespace vexa::sandbox {
namespace {

using std::chrono::milliseconds;

// Texts that a split at '|' or at line ends, or a hand-made quoting, would break.
const std::vector<std::string> kAwkwardValues = {
    "a|b||c", "two\nlines\r\n", "it's \"quoted\"",       "back\\slash \\' \\\\", "caf\xc3\xa9 \xe2\x98\x83",
    "",       " leading space", "$1 ; DROP TABLE t; --",
};

class PgSessionTest : public ScratchServerFixture {
 protected:
  PgSession session() {
    std::string reason;
    auto opened = queries_->session(port_, reason);
    EXPECT_TRUE(opened) << reason;
    if (!opened) std::abort();
    return std::move(*opened);
  }
};

TEST_F(PgSessionTest, ValuesRoundTripAsParametersAndAsLibpqQuotedText) {
  PgSession db = session();
  std::string reason;
  // A table whose very name needs quoting, filled once through parameters and once through quoted literals.
  // The session's search_path is empty, so the schema is named.
  auto table = db.identifier("odd \"table\" | name", reason);
  ASSERT_TRUE(table) << reason;
  table = "public." + *table;
  ASSERT_EQ(db.execute("CREATE TABLE " + *table + " (n int, way text, v text)"), std::nullopt);
  for (std::size_t i = 0; i < kAwkwardValues.size(); ++i) {
    SCOPED_TRACE(kAwkwardValues[i]);
    const std::string n = std::to_string(i);
    ASSERT_TRUE(
        db.query("INSERT INTO " + *table + " VALUES ($1, 'param', $2)", {n, kAwkwardValues[i]}, reason))
        << reason;
    const auto literal = db.literal(kAwkwardValues[i], reason);
    ASSERT_TRUE(literal) << reason;
    ASSERT_EQ(db.execute("INSERT INTO " + *table + " VALUES (" + n + ", 'literal', " + *literal + ")"),
              std::nullopt);
  }
  const auto rows = db.query("SELECT n, way, v FROM " + *table + " ORDER BY n, way", {}, reason);
  ASSERT_TRUE(rows) << reason;
  ASSERT_EQ(rows->size(), 2 * kAwkwardValues.size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const FieldRow& row = (*rows)[i];
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], std::to_string(i / 2));
    EXPECT_EQ(row[2], kAwkwardValues[i / 2]) << *row[1];
  }

  // The facade gives the same fields, one each, however many separators and line breaks they hold.
  const auto facade =
      queries_->query(port_, "SELECT $1::text, $2::text", {kAwkwardValues[0], kAwkwardValues[1]}, reason);
  ASSERT_TRUE(facade) << reason;
  EXPECT_EQ(*facade, (Rows{{kAwkwardValues[0], kAwkwardValues[1]}}));
}

TEST_F(PgSessionTest, NullStaysApartFromEmptyAndNulBytesAreRefused) {
  PgSession db = session();
  std::string reason;
  const auto rows =
      db.query("SELECT NULL::text, ''::text, $1::text IS NULL, $2::text", {std::nullopt, ""}, reason);
  ASSERT_TRUE(rows) << reason;
  EXPECT_EQ(*rows, (FieldRows{{std::nullopt, "", "t", ""}}));
  // libpq would end each of these at the NUL; they are refused instead of cut short.
  const std::string withNul("a\0b", 3);
  EXPECT_FALSE(db.query("SELECT $1::text", {withNul}, reason));
  EXPECT_EQ(reason, "a value holds a NUL byte");
  EXPECT_FALSE(db.literal(withNul, reason));
  EXPECT_FALSE(db.identifier(withNul, reason));
  // A statement error names the server's reason on one line and leaves the session usable.
  EXPECT_FALSE(db.query("SELECT * FROM no_such_table", {}, reason));
  EXPECT_EQ(reason, "relation \"no_such_table\" does not exist");
  EXPECT_TRUE(db.query("SELECT 1", {}, reason)) << reason;
}

// Logs in over TCP with scram-sha-256, as a user of the cluster would.
std::optional<std::string> login(int port, const std::string& user, const std::string& password,
                                 const std::string& dbname) {
  std::string reason;
  auto session = PgSession::open(
      {.host = "127.0.0.1", .port = port, .user = user, .dbname = dbname, .password = password},
      PgSession::Clock::now() + std::chrono::seconds(10), reason);
  if (!session) return reason;
  const auto rows = session->query("SELECT current_user, pg_has_role('pg_monitor', 'member')", {}, reason);
  if (!rows) return reason;
  return *rows == FieldRows{{user, "t"}} ? std::nullopt : std::optional<std::string>("not the user expected");
}

TEST_F(PgSessionTest, RolesWithAwkwardNamesAndPasswordsLogInWithScram) {
  const std::string user = "o'brien \"the\" user";
  const std::string password = "pa ss'w\"o\\rd \xc3\xa9";
  const WantedRoles wanted{
      .roles = {{.name = kSuperuser, .password = "boss secret"},
                {.name = user, .password = password},
                // The same user as replication user: altered, not made twice.
                {.name = user, .password = password, .replication = true, .monitor = true}},
      .database = "my db; 'x'",
      .owner = user};
  PgSession db = session();
  std::string version;
  ASSERT_EQ(applyRoles(db, wanted, &version), std::nullopt);
  EXPECT_TRUE(version.starts_with("15")) << version;
  EXPECT_EQ(login(port_, user, password, wanted.database), std::nullopt);

  std::string reason;
  const auto stored =
      queries_->query(port_, "SELECT rolreplication, left(rolpassword, 14) FROM pg_authid WHERE rolname = $1",
                      {user}, reason);
  ASSERT_TRUE(stored) << reason;
  EXPECT_EQ(*stored, (Rows{{"t", "SCRAM-SHA-256$"}}));

  // Kept data: the roles and the database exist; the manifest's new password replaces the old one.
  WantedRoles again = wanted;
  again.roles[1].password = again.roles[2].password = "new one";
  PgSession second = session();
  ASSERT_EQ(applyRoles(second, again, nullptr), std::nullopt);
  EXPECT_EQ(login(port_, user, "new one", wanted.database), std::nullopt);
  const auto refused = login(port_, user, password, wanted.database);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("password authentication failed"), std::string::npos) << *refused;
  EXPECT_EQ(refused->find(password), std::string::npos);

  // The server logs every statement, but not those of these sessions: no password or verifier in its log.
  const std::string logged = log();
  EXPECT_NE(logged.find("statement: SET log_statement"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SCRAM-SHA-256"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("PASSWORD"), std::string::npos) << logged;
}

TEST_F(PgSessionTest, ProbeTellsWritableRecoveryAndSilenceWithinItsDeadline) {
  EXPECT_EQ(queries_->probe(port_, milliseconds(5000)), Health::Writable);
  EXPECT_TRUE(queries_->accepts(port_));
  // A port with no server (no socket file) is silent at once.
  EXPECT_EQ(queries_->probe(port_ + 1000, milliseconds(5000)), Health::Silent);
  EXPECT_FALSE(queries_->accepts(port_ + 1000));

  // A stopped postmaster takes the connection into its backlog and never answers: the probe ends at its
  // deadline, well before libpq's own connect_timeout (whole seconds, at least 2) could end it.
  pause();
  const milliseconds deadline(300);
  const auto before = PgSession::Clock::now();
  EXPECT_EQ(queries_->probe(port_, deadline), Health::Silent);
  const auto waited = std::chrono::duration_cast<milliseconds>(PgSession::Clock::now() - before);
  EXPECT_GE(waited, deadline);
  EXPECT_LT(waited, deadline + milliseconds(1500));  // libpq's own timeout could not end it before 2 s
  resume();
  EXPECT_EQ(queries_->probe(port_, milliseconds(5000)), Health::Writable);

  // A server started with standby.signal stays in recovery: it answers but takes no writes.
  stop();
  ASSERT_FALSE(writePrivateFile(dataDir() + "/standby.signal", "", commands_->runAs()));
  start();
  EXPECT_EQ(queries_->probe(port_, milliseconds(5000)), Health::InRecovery);
  EXPECT_TRUE(queries_->accepts(port_));
}

TEST_F(PgSessionTest, AStatementPastItsTimeLimitEndsTheSession) {
  PgSession db = session();
  db.setTimeLimit(milliseconds(200));
  std::string reason;
  EXPECT_FALSE(db.query("SELECT pg_sleep(5)", {}, reason));
  EXPECT_EQ(reason, "the server did not answer within 200 ms");
  EXPECT_FALSE(db.connected());
  EXPECT_FALSE(db.query("SELECT 1", {}, reason));
  EXPECT_EQ(reason, "the session is closed");
}

}  // namespace
}  // namespace vexa::sandbox
