/*
 * Holds the rules of a cluster's phases as functions without state: which phase may follow which,
 * which requests a phase turns away and in what words, and how phases are written as text.
 * phaseRefusal decides whether an operation may begin, mayEnter whether a change of phase is
 * allowed, and watched is derived from phaseRefusal so that the two agree.
 */
#include "sandbox/engine/local/cluster_phase.h"

#include <array>
#include <utility>

namespace vexa::sandbox {

namespace {

// A phase left out of this table would be written as "unknown" and could not be read back.
constexpr std::array<std::pair<Phase, std::string_view>, 10> kNames{{
    {Phase::Creating, "creating"},
    {Phase::Starting, "starting"},
    {Phase::Running, "running"},
    {Phase::Scaling, "scaling"},
    {Phase::BackingUp, "backing up"},
    {Phase::Restoring, "restoring"},
    {Phase::FailingOver, "failing over"},
    {Phase::Rebuilding, "rebuilding"},
    {Phase::Deleting, "deleting"},
    {Phase::Failed, "failed"},
}};

// The operation under way in a busy phase, as a refusal names it.
std::string underWay(Phase phase, const std::string& cluster) {
  // There is no default case, so a compiler can warn about a phase that is not handled.
  // phaseRefusal answers for Running and Failed before it calls this.
  switch (phase) {
    case Phase::Creating:
      return "cluster " + cluster + " is being created";
    case Phase::Starting:
      return "cluster " + cluster + " is starting (its standbys catch up)";
    case Phase::Scaling:
      return "a scaling of cluster " + cluster + " is under way";
    case Phase::BackingUp:
      return "a backup of cluster " + cluster + " is under way";
    case Phase::Restoring:
      return "a restore of cluster " + cluster + " is under way";
    case Phase::FailingOver:
      return "a failover of cluster " + cluster + " is under way";
    case Phase::Rebuilding:
      return "the old primary of cluster " + cluster + " is being rebuilt as a standby";
    case Phase::Deleting:
      return "cluster " + cluster + " is being deleted";
    case Phase::Running:
    case Phase::Failed:
      break;
  }
  return "cluster " + cluster + " is busy";
}

}  // namespace

std::string_view phaseName(Phase phase) {
  for (const auto& [known, name] : kNames) {
    if (known == phase) return name;
  }
  return "unknown";
}

std::optional<Phase> phaseNamed(std::string_view name) {
  for (const auto& [phase, known] : kNames) {
    if (known == name) return phase;
  }
  // Accepted when read but not written: phaseName gives "failed" for the same phase.
  if (name == "degraded") return Phase::Failed;
  return std::nullopt;
}

bool mayEnter(Phase from, Phase to) {
  switch (to) {
    case Phase::Creating:
      return false;  // a cluster is made in that phase, never brought back to it
    case Phase::Running:
      return from != Phase::Failed;  // from Deleting too: a deletion that could not be stored is undone
    case Phase::Starting:
      return from == Phase::Running || from == Phase::Starting;
    case Phase::Scaling:
    case Phase::BackingUp:
    case Phase::Restoring:
    case Phase::FailingOver:
      return from == Phase::Running;
    case Phase::Rebuilding:
      return from == Phase::FailingOver || from == Phase::Running;
    case Phase::Deleting:
      return from == Phase::Running || from == Phase::Failed;
    case Phase::Failed:
      // Any phase may fail, Failed itself included. From there Deleting is the only other phase
      // that can be entered.
      return true;
  }
  return false;
}

std::optional<std::string> phaseRefusal(Phase phase, Operation operation, const std::string& cluster) {
  if (phase == Phase::Running) return std::nullopt;
  if (phase == Phase::Failed) {
    if (operation == Operation::Delete) return std::nullopt;
    return "cluster " + cluster + " failed: delete it and create it again";
  }
  return underWay(phase, cluster) + ": try again when it is done";
}

// True for Running alone. Delete would not do as the operation asked about, since Failed lets it
// through; the cluster's name is empty because the message is dropped.
bool watched(Phase phase) { return !phaseRefusal(phase, Operation::Failover, ""); }

}  // namespace vexa::sandbox
