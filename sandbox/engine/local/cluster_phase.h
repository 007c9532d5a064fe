#pragma once

// What a cluster of the local engine is doing, as one typed value, and the one table of what may start
// beside what. Every change of phase goes through LocalEngine::enter, which checks it against
// mayEnter; the operations a request or the watcher starts are checked with phaseRefusal.
//
// "degraded" is not a phase: show tells it when a running cluster's servers do not all answer as they should.

#include <optional>
#include <string>
#include <string_view>

namespace vexa::sandbox {

enum class Phase {
  Creating,
  Starting,  // a restarted sandbox waits for the standbys it started to stream
  Running,
  Scaling,
  BackingUp,
  Restoring,
  FailingOver,
  Rebuilding,  // the old primary is being rebuilt as a standby of the new one
  Deleting,
  Failed,
};

// What a request or the engine itself asks to start on a cluster.
enum class Operation {
  Scale,
  Backup,
  Restore,
  Delete,
  Failover,
};

// As status.state shows it: "creating", "backing up", "failing over", ...
std::string_view phaseName(Phase phase);
// The phase of a stored state; "degraded" (stored by an older sandbox after a failed failover) is Failed.
std::optional<Phase> phaseNamed(std::string_view name);
// Whether a cluster in `from` may go to `to`.
bool mayEnter(Phase from, Phase to);
// Why `operation` may not start on `cluster` in `phase`, or nullopt when it may; the refusal names the
// operation under way: "a failover of cluster db1 is under way: try again when it is done".
std::optional<std::string> phaseRefusal(Phase phase, Operation operation, const std::string& cluster);
// Whether the watcher may fail the cluster over in this phase (its primary is meant to take writes and no
// other change runs), by the same table.
bool watched(Phase phase);

}  // namespace vexa::sandbox
