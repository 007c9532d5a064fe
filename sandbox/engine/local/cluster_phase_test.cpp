/*
 * Holds the phase rules of a local cluster against tables written out in the tests. One test takes
 * every phase to its name and back, one crosses each phase with each operation and checks the
 * verdict and the wording of the refusal, and one checks chosen changes of phase through mayEnter.
 * The tests share only the two constant lists and call free functions, so their order does not
 * matter.
 */
#include "sandbox/engine/local/cluster_phase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::sandbox {
namespace {

// Filled by hand: a phase added to the enum but not here would go untested by the name test
// without any failure.
const std::vector<Phase> kPhases = {Phase::Creating,  Phase::Starting,  Phase::Running,     Phase::Scaling,
                                    Phase::BackingUp, Phase::Restoring, Phase::FailingOver, Phase::Rebuilding,
                                    Phase::Deleting,  Phase::Failed};
// The table test meets only the operations listed here, so a new one has to be added.
const std::vector<Operation> kOperations = {Operation::Scale, Operation::Backup, Operation::Restore,
                                            Operation::Delete, Operation::Failover};

TEST(ClusterPhase, NamesGoBothWays) {
  for (Phase phase : kPhases) {
    SCOPED_TRACE(std::string(phaseName(phase)));
    // The comparison also fails on nullopt, and two phases sharing one name could not both come
    // back as themselves.
    EXPECT_EQ(phaseNamed(phaseName(phase)), phase);
  }
  EXPECT_EQ(phaseName(Phase::BackingUp), "backing up");
  EXPECT_EQ(phaseNamed("degraded"), Phase::Failed);  // an older sandbox's failed failover
  // An unknown name gives no phase at all, so a caller can tell it from a stored failure.
  EXPECT_EQ(phaseNamed("sleeping"), std::nullopt);
}

// The whole table: a running cluster takes every operation, a failed one only its deletion, and a busy one
// none, with a refusal that names the work under way.
TEST(ClusterPhase, WhatMayStartBesideWhat) {
  struct Row {
    Phase phase;
    std::string says;  // in every refusal of the phase; empty: every operation may start
  };
  const std::vector<Row> rows = {
      {Phase::Running, ""},
      {Phase::Creating, "cluster db1 is being created: try again when it is done"},
      {Phase::Starting, "cluster db1 is starting"},
      {Phase::Scaling, "a scaling of cluster db1 is under way: try again when it is done"},
      {Phase::BackingUp, "a backup of cluster db1 is under way"},
      {Phase::Restoring, "a restore of cluster db1 is under way"},
      {Phase::FailingOver, "a failover of cluster db1 is under way: try again when it is done"},
      {Phase::Rebuilding, "the old primary of cluster db1 is being rebuilt as a standby"},
      {Phase::Deleting, "cluster db1 is being deleted"},
      {Phase::Failed, "cluster db1 failed: delete it and create it again"},
  };
  for (const Row& row : rows) {
    for (Operation operation : kOperations) {
      SCOPED_TRACE(std::string(phaseName(row.phase)) + " operation " +
                   std::to_string(static_cast<int>(operation)));
      const auto refused = phaseRefusal(row.phase, operation, "db1");
      // Ten rows by five operations make 50 cases, of which six are allowed: all five on Running,
      // and Delete on Failed.
      const bool allowed = row.says.empty() || (row.phase == Phase::Failed && operation == Operation::Delete);
      if (allowed) {
        EXPECT_EQ(refused, std::nullopt);
      } else {
        // Ends the test on nullopt, because the next line dereferences the refusal.
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find(row.says), std::string::npos) << *refused;
      }
    }
  }
  EXPECT_TRUE(watched(Phase::Running));
  EXPECT_FALSE(watched(Phase::Rebuilding));
}

// A sample of the pairs, not the full matrix: 16 are listed, and a pair left out is not checked.
// None stays in its own phase, since LocalEngine::enter consults mayEnter only when the phase
// differs.
TEST(ClusterPhase, ChangesTheEngineMakes) {
  struct Change {
    Phase from, to;
    bool allowed;
  };
  const std::vector<Change> changes = {
      {Phase::Creating, Phase::Running, true},        {Phase::Creating, Phase::Failed, true},
      {Phase::Running, Phase::FailingOver, true},     {Phase::FailingOver, Phase::Rebuilding, true},
      {Phase::Rebuilding, Phase::Running, true},      {Phase::FailingOver, Phase::Failed, true},
      {Phase::Running, Phase::Starting, true},        {Phase::Failed, Phase::Deleting, true},
      {Phase::Scaling, Phase::FailingOver, false},    {Phase::BackingUp, Phase::Restoring, false},
      {Phase::Failed, Phase::Running, false},         {Phase::Running, Phase::Creating, false},
      {Phase::Rebuilding, Phase::FailingOver, false}, {Phase::Deleting, Phase::Scaling, false},
      {Phase::Deleting, Phase::Running, true},  // a deletion that could not be stored is undone
      {Phase::Deleting, Phase::Failed, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(std::string(phaseName(change.from)) + " -> " + std::string(phaseName(change.to)));
    EXPECT_EQ(mayEnter(change.from, change.to), change.allowed);
  }
}

}  // namespace
}  // namespace vexa::sandbox
