#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

#include "sandbox/pg/failover.h"
#include "sandbox/pg/scratch_server_fixture.h"

namespace vexa::sandbox {
namespace {

// The keyword values of a connection string as libpq reads them.
std::map<std::string, std::string> parsed(const std::string& conninfo) {
  std::map<std::string, std::string> values;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    ADD_FAILURE() << conninfo << ": " << (error ? error : "out of memory");
    PQfreemem(error);
    return values;
  }
  for (const PQconninfoOption* option = options; option->keyword; ++option) {
    if (option->val) values[option->keyword] = option->val;
  }
  PQconninfoFree(options);
  return values;
}

using FailoverStepsTest = ScratchServerFixture;

// What the configuration files (postgresql.auto.conf last) set `name` to: read from the files themselves, so
// no reload has to have reached a backend yet.
std::string fileSetting(const PgQueries& queries, int port, const std::string& name) {
  std::string reason;
  const auto rows =
      queries.query(port, "SELECT setting FROM pg_file_settings WHERE name = $1 ORDER BY seqno DESC LIMIT 1",
                    {name}, reason);
  EXPECT_TRUE(rows) << reason;
  return rows && !rows->empty() ? rows->front().front() : "(not set)";
}

TEST_F(FailoverStepsTest, SettingsReachTheServerExactlyThroughAlterSystem) {
  const FailoverSteps steps(*commands_, *queries_);
  // A user and a passfile path holding what both the connection string and the SQL literal must quote.
  const std::string user = "re'pl \\user";
  const std::string passfile = "/tmp/a b/it's\\pass word";
  const std::string conninfo = replicationConninfo(port_ + 1, user, passfile);
  ASSERT_EQ(steps.follow(port_, conninfo, "node3"), std::nullopt);
  const std::string stored = fileSetting(*queries_, port_, "primary_conninfo");
  EXPECT_EQ(stored, conninfo);
  const auto values = parsed(stored);
  EXPECT_EQ(values.at("user"), user);
  EXPECT_EQ(values.at("passfile"), passfile);
  EXPECT_EQ(values.at("port"), std::to_string(port_ + 1));
  EXPECT_EQ(fileSetting(*queries_, port_, "primary_slot_name"), "node3");

  const std::vector<std::string> names{"ns/db/node0", "we\"ird 'name'"};
  ASSERT_EQ(steps.requireSynchronous(port_, names), std::nullopt);
  EXPECT_EQ(fileSetting(*queries_, port_, "synchronous_standby_names"), synchronousStandbyNames(names));
  ASSERT_EQ(steps.allowAsynchronous(port_), std::nullopt);
  EXPECT_EQ(fileSetting(*queries_, port_, "synchronous_standby_names"), "");
}

TEST_F(FailoverStepsTest, SlotsAreMadeOnceAndAPrimaryIsNoStandby) {
  const FailoverSteps steps(*commands_, *queries_);
  const std::string slot = "node7";
  ASSERT_EQ(steps.ensureSlot(port_, slot), std::nullopt);
  ASSERT_EQ(steps.ensureSlot(port_, slot), std::nullopt);  // there already: nothing to do
  std::string reason;
  const auto slots = queries_->query(port_, "SELECT slot_name FROM pg_replication_slots", reason);
  ASSERT_TRUE(slots) << reason;
  EXPECT_EQ(*slots, (Rows{{slot}}));
  // A name that cannot be a slot's is the server's to refuse, as a value, never as SQL text.
  const auto refused = steps.ensureSlot(port_, "x') ; DROP TABLE y; --");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("contains invalid character"), std::string::npos) << *refused;

  EXPECT_EQ(steps.walPosition(port_, reason), std::nullopt);
  EXPECT_EQ(reason, "it is not a standby");
  EXPECT_EQ(steps.walPosition(port_ + 1000, reason), std::nullopt);
  EXPECT_NE(reason.find("No such file or directory"), std::string::npos) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vexa::sandbox
