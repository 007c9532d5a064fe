#include "sandbox/engine/local/topology.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::sandbox {
namespace {

std::vector<int> ids(const std::vector<TopologyNode>& nodes) {
  std::vector<int> found;
  for (const TopologyNode& node : nodes) found.push_back(node.index);
  return found;
}

Topology stored(std::vector<TopologyNode> nodes, std::int64_t nextId) {
  auto made = Topology::fromStored(std::move(nodes), nextId);
  if (auto* reason = std::get_if<std::string>(&made)) ADD_FAILURE() << *reason;
  return std::get<Topology>(made);
}

// The fault this guards against: after a failover the primary is no longer first or lowest, and scaling by
// list position or by count removed the primary's data or reused the directory of a running standby.
TEST(Topology, AfterAFailoverScalingNeverTouchesThePrimaryAndNeverReusesAnId) {
  Topology topology = Topology::fresh(5000, {5001, 5002, 5003});
  EXPECT_EQ(ids(topology.nodes()), (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(topology.promote(2));
  EXPECT_EQ(topology.primaryId(), 2);
  EXPECT_EQ(topology.primary().port, 5002);
  EXPECT_EQ(ids(topology.nodes()), (std::vector<int>{2, 0, 1, 3}));
  EXPECT_EQ(topology.find(0)->role, "standby");

  // Down to 2: the highest ids go first, the primary never.
  EXPECT_EQ(ids(topology.surplus(2)), (std::vector<int>{3}));
  EXPECT_EQ(ids(topology.surplus(0)), (std::vector<int>{3, 1, 0}));
  EXPECT_TRUE(topology.surplus(3).empty());
  EXPECT_FALSE(topology.removeStandby(2));
  ASSERT_TRUE(topology.removeStandby(3));

  // Back to 3: a fresh id, not the count (3) nor the one just removed.
  const int fresh = topology.takeId();
  EXPECT_EQ(fresh, 4);
  ASSERT_TRUE(topology.addStandby(fresh, 5004));
  EXPECT_FALSE(topology.addStandby(fresh, 5005));  // taken
  EXPECT_FALSE(topology.addStandby(9, 5005));      // never given out
  EXPECT_EQ(ids(topology.nodes()), (std::vector<int>{2, 0, 1, 4}));
  EXPECT_EQ(topology.standbyCount(), 3u);

  // A server moved to another port keeps its id and role.
  ASSERT_TRUE(topology.setPort(4, 5006));
  EXPECT_EQ(topology.find(4)->port, 5006);
  EXPECT_EQ(topology.find(4)->role, "standby");
  EXPECT_FALSE(topology.setPort(9, 5007));
}

TEST(Topology, StoredNodesAreCheckedAndTheNextIdNeverFallsBehind) {
  struct Case {
    std::vector<TopologyNode> nodes;
    std::int64_t nextId;
    int wantNext;         // -1: refused
    std::string refusal;  // a part of the reason
  };
  const std::vector<Case> cases = {
      // A state file of an older sandbox has no next id: the highest + 1.
      {{{0, 1, "standby"}, {3, 2, "primary"}, {1, 3, "standby"}}, 0, 4, ""},
      {{{0, 1, "primary"}, {1, 2, "standby"}}, 7, 7, ""},
      // A next id at or below one in use would hand it out again.
      {{{0, 1, "primary"}, {5, 2, "standby"}}, 3, 6, ""},
      {{}, 0, -1, "no primary"},
      {{{0, 1, "standby"}}, 0, -1, "no primary"},
      {{{0, 1, "primary"}, {1, 2, "primary"}}, 0, -1, "more than one primary"},
      {{{0, 1, "primary"}, {0, 2, "standby"}}, 0, -1, "two servers with the number 0"},
      {{{0, 1, "primary"}, {1, 2, "leader"}}, 0, -1, "role 'leader'"},
      {{{-1, 1, "primary"}}, 0, -1, "negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal + " next " + std::to_string(c.nextId));
    auto made = Topology::fromStored(c.nodes, c.nextId);
    if (c.wantNext < 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(made));
      EXPECT_NE(std::get<std::string>(made).find(c.refusal), std::string::npos)
          << std::get<std::string>(made);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Topology>(made)) << std::get<std::string>(made);
    EXPECT_EQ(std::get<Topology>(made).nextId(), c.wantNext);
  }
  const Topology loaded = stored({{0, 1, "standby"}, {3, 2, "primary"}, {1, 3, "standby"}}, 0);
  EXPECT_EQ(loaded.primaryId(), 3);
  EXPECT_EQ(ids(loaded.standbys()), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace vexa::sandbox
