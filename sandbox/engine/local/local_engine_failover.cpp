// The local engine's high availability: the watcher of the primaries and the failover itself. The PostgreSQL
// steps live in failover.cpp; this file decides when to take them and records what they did.
//
// A failover is stored as an intent before the old primary is fenced, and the standby chosen is stored before
// it is promoted: a sandbox that stops half-way completes the failover at its next start, and never starts
// the old primary as a primary again. Together with fencing before promoting, that keeps the cluster at one
// writable primary whatever stops when.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "sandbox/engine/engine_answers.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/failover.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {

using local::address;
using local::nodeName;

namespace {

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

bool LocalEngine::highlyAvailable(const kvr::v1::VexaDatabaseSpec& spec) {
  return spec.EnableHAMode == "Yes";
}

void LocalEngine::startWatch() {
  // Several probes fit in the silence allowed, so that one slow answer is not taken for silence.
  const auto interval =
      std::clamp(settings_.failoverAfter / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(500));
  watch_ = std::make_unique<PeriodicTask>(interval, [this] { watchPrimaries(); });
}

std::optional<std::string> LocalEngine::requireSynchronous(const Key& key, int primaryPort) {
  std::vector<std::string> names;
  for (int index = 0; index < local::kMaxNodes; ++index) names.push_back(clusterName(key, index));
  std::optional<Topology> topology;
  {
    std::lock_guard lock(mutex_);
    if (const Cluster* cluster = find(key)) topology = cluster->topology;
  }
  // Ids grow past the first ones after scalings and failovers: every server the cluster has now counts.
  for (const Node& node : topology ? topology->nodes() : std::vector<Node>{}) {
    if (node.index >= local::kMaxNodes) names.push_back(clusterName(key, node.index));
  }
  const auto tools = toolsOf(key);
  return FailoverSteps(tools->commands, tools->queries).requireSynchronous(primaryPort, names);
}

void LocalEngine::keepPrimaryAsNode0(const Key& key, int primaryIndex) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string primary = layout.node(primaryIndex), first = layout.node(0),
                    aside = layout.root() + "/node-swap";
  // node0 may be gone (scaled away after it became a standby); then the primary's data simply moves there.
  EntryType firstType = EntryType::Missing;
  std::optional<std::string> failure = entryType(first, firstType);
  const bool swap = firstType != EntryType::Missing;
  if (!failure && swap) failure = renameInTree(first, aside);
  if (!failure) failure = renameInTree(primary, first);
  if (!failure && swap) failure = renameInTree(aside, primary);
  if (failure) {
    log("cluster " + key.second + " in " + key.first + ": moving the primary's data to node0: " + *failure);
  }
}

void LocalEngine::watchPrimaries() {
  joinProbes(false);
  std::vector<std::pair<Key, int>> probed;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    for (auto& [key, cluster] : clusters_) {
      if (!highlyAvailable(cluster.resource.Spec.Database.Spec) || !watched(cluster.phase)) continue;
      // A probe still out counts as silence as much as one that failed: a hung primary is seen as a dead one.
      if (now - cluster.healthyAt >= settings_.failoverAfter) {
        beginFailover(key, cluster, nodeName(cluster.topology.primaryId()) + " stopped answering");
        continue;
      }
      if (cluster.probing) continue;
      cluster.probing = true;
      probed.emplace_back(key, cluster.topology.primary().port);
    }
  }
  // Side by side: one cluster's slow primary never delays the others' probes.
  for (const auto& [key, port] : probed) sendProbe(key, port);
}

void LocalEngine::sendProbe(const Key& key, int port) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, key, port, done] {
    const Clock::time_point sent = Clock::now();
    const Health health = primaryHealth(key, port, settings_.failoverAfter);
    {
      std::lock_guard lock(mutex_);
      if (Cluster* cluster = find(key)) {
        cluster->probing = false;
        // Health is a writable primary: a server that answers read-only (a fenced one started again) is not.
        if (health == Health::Writable && watched(cluster->phase) &&
            cluster->topology.primary().port == port) {
          cluster->healthyAt = std::max(cluster->healthyAt, sent);
        }
      }
    }
    *done = true;
  });
  probes_.push_back({key, std::move(thread), std::move(done)});
}

void LocalEngine::joinProbes(bool all) {
  for (auto probe = probes_.begin(); probe != probes_.end();) {
    if (!all && !*probe->done) {
      ++probe;
      continue;
    }
    probe->thread.join();
    probe = probes_.erase(probe);
  }
}

void LocalEngine::beginFailover(const Key& key, Cluster& cluster, const std::string& why) {
  const std::string who = "cluster " + key.second + " in " + key.first;
  const Phase phase = cluster.phase;
  const std::string message = cluster.resource.Status.Message;
  cluster.intent = LocalFailoverIntent{.OldPrimary = cluster.topology.primaryId(), .Since = utcNow()};
  enter(key, cluster, Phase::FailingOver, why);
  // Stored before anything is fenced: a failover that is not on record could leave every server read-only
  // after a restart.
  if (auto unstored = persistLocked()) {
    cluster.intent.reset();
    enter(key, cluster, phase, message);
    log(who + ": the primary " + clusterName(key, cluster.topology.primaryId()) +
        " stopped answering, but the failover waits: it could not be stored: " + *unstored);
    return;
  }
  log(who + ": the primary " + clusterName(key, cluster.topology.primaryId()) +
      " stopped answering; failing over");
  post(key, [this, key] { failOver(key); });
}

LocalEngine::TakeOver LocalEngine::takeOver(const Key& key, const Topology& topology,
                                            LocalFailoverIntent& intent, std::string& note) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const auto tools = toolsOf(key);
  const FailoverSteps steps(tools->commands, tools->queries);
  const std::string who = "cluster " + key.second + " in " + key.first;
  const Node old = *topology.find(static_cast<int>(intent.OldPrimary));
  const std::string oldDir = layout.node(old.index);
  const std::string since = "the primary " + nodeName(old.index) + " stopped answering at " + intent.Since;
  auto positions = [&] {
    std::vector<WalPosition> found;
    for (const Node& standby : topology.standbys()) {
      std::string reason;
      if (auto bytes = steps.walPosition(standby.port, reason)) {
        found.push_back({standby.index, standby.port, *bytes});
      } else {
        log(who + ": standby " + clusterName(key, standby.index) + " cannot take over: " + reason);
      }
    }
    return found;
  };
  if (!intent.Chosen) {
    // A primary that answers again after all (a moment of overload) keeps its place; so does one that no
    // standby could replace, since fencing it would only leave the cluster without any server taking writes.
    // One fenced already (by a sandbox that stopped half-way) is past that.
    EntryType signal = EntryType::Missing;
    const bool fenced = !entryType(oldDir + "/standby.signal", signal) && signal != EntryType::Missing;
    // Asked briefly: the watcher has waited out the silence already, and a hung server would cost the
    // whole deadline again.
    const auto recheck = std::clamp(settings_.failoverAfter / 4, std::chrono::milliseconds(50),
                                    std::chrono::milliseconds(250));
    if (!fenced && primaryHealth(key, old.port, recheck) == Health::Writable) {
      note = since + " but answers again";
      return TakeOver::Kept;
    }
    if (!fenced && positions().empty()) {
      note = since + ", and no standby can take over";
      return TakeOver::Kept;
    }
    if (auto failure = steps.fence(oldDir)) {
      note = since + (fenced ? "; the failover failed: " : " but could not be fenced: ") + *failure;
      return fenced ? TakeOver::Failed : TakeOver::Kept;
    }
    // From here on the old primary never takes a write again, so the WAL positions compared below are final.
    const auto chosen = mostAdvanced(positions());
    if (!chosen) {
      note = since + "; the failover failed: no standby answers any more";
      return TakeOver::Failed;
    }
    intent.Chosen = true;
    intent.NewPrimary = chosen->index;
    // Stored before the promotion: a sandbox started after it promotes no other standby.
    std::lock_guard lock(mutex_);
    find(key)->intent = intent;
    persistOrLog();
  }
  const Node* chosen = topology.find(static_cast<int>(intent.NewPrimary));
  std::optional<std::string> failure;
  if (!chosen) failure = "the chosen standby " + nodeName(static_cast<int>(intent.NewPrimary)) + " is gone";
  // Set before the promotion, so that the first write the new primary acknowledges is on a standby too.
  if (!failure) failure = requireSynchronous(key, chosen->port);
  if (!failure && primaryHealth(key, chosen->port, settings_.failoverAfter) != Health::Writable) {
    failure = steps.promote(chosen->port);
  }
  if (failure) {
    // The fenced node is started as a standby if at all, and the cluster takes no writes until an
    // administrator steps in.
    note = since + "; the failover failed: " + *failure;
    return TakeOver::Failed;
  }
  return TakeOver::Promoted;
}

std::vector<std::string> LocalEngine::repoint(const Key& key, const Topology& topology, int oldIndex) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const auto tools = toolsOf(key);
  const FailoverSteps steps(tools->commands, tools->queries);
  kvr::v1::VexaDatabaseSpec spec;
  int routerPort = 0;
  {
    std::lock_guard lock(mutex_);
    const Cluster& cluster = *find(key);
    spec = cluster.resource.Spec.Database.Spec;
    routerPort = cluster.routerPort;
  }
  const Node primary = topology.primary();
  // The standbys (and pg_basebackup) find the replication password for whichever server is the primary.
  std::string passfile;
  for (const Node& node : topology.nodes()) {
    passfile += passfileLine("127.0.0.1", node.port, spec.ReplUser, spec.ReplPassword);
  }
  const std::string passfilePath = layout.root() + "/repl.pass";
  std::vector<std::string> problems;
  if (auto unwritten = writePrivateFile(passfilePath, passfile, tools->user()))
    problems.push_back(*unwritten);
  const std::string conninfo = replicationConninfo(primary.port, spec.ReplUser, passfilePath);
  for (const Node& standby : topology.standbys()) {
    if (standby.index == oldIndex) continue;  // rebuilt afterwards, from a fresh copy
    const std::string slot = slotName(standby.index);
    auto problem = steps.ensureSlot(primary.port, slot);
    if (!problem) problem = steps.follow(standby.port, conninfo, slot);
    if (problem) problems.push_back(*problem);
  }
  if (routerPort != 0) {
    // A sandbox started again may find its router gone with it.
    const QueryRouter router = routerOf(key);
    auto problem =
        router.running() ? router.follow(routerPort, primary.port) : runRouter(key, routerPort, primary.port);
    if (problem) problems.push_back(*problem);
  }
  return problems;
}

void LocalEngine::failOver(Key key) {
  Topology topology;
  LocalFailoverIntent intent;
  {
    std::lock_guard lock(mutex_);
    const Cluster& cluster = *find(key);
    topology = cluster.topology;
    intent =
        cluster.intent.value_or(LocalFailoverIntent{.OldPrimary = topology.primaryId(), .Since = utcNow()});
  }
  const std::string who = "cluster " + key.second + " in " + key.first;
  std::string note;
  const TakeOver outcome = takeOver(key, topology, intent, note);
  if (outcome != TakeOver::Promoted) {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    cluster.intent.reset();
    cluster.failover = note;
    // A cluster left without a primary is no longer watched: another failover could only make it worse.
    enter(key, cluster, outcome == TakeOver::Kept ? Phase::Running : Phase::Failed,
          outcome == TakeOver::Kept ? "" : note);
    log(who + ": " + note);
    persistOrLog();
    return;
  }
  const int oldIndex = static_cast<int>(intent.OldPrimary);
  topology.promote(static_cast<int>(intent.NewPrimary));
  const Node primary = topology.primary();
  std::string done = nodeName(primary.index) + " (" + address(primary.port) +
                     ") is the primary since a failover at " + intent.Since + ": " + nodeName(oldIndex) +
                     " stopped answering";
  for (const std::string& problem : repoint(key, topology, oldIndex)) done += "; " + problem;
  {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    cluster.topology = topology;
    cluster.failover = done;
    enter(key, cluster, Phase::Rebuilding,
          nodeName(oldIndex) + ", the old primary, is being rebuilt as a standby of " +
              nodeName(primary.index));
    log(who + ": " + done + "; rebuilding " + nodeName(oldIndex) + " as a standby");
    persistOrLog();
  }
  rebuildOldPrimary(key);
}

void LocalEngine::rebuildOldPrimary(Key key) {
  Topology topology;
  std::optional<LocalFailoverIntent> intent;
  std::string replUser;
  {
    std::lock_guard lock(mutex_);
    const Cluster& cluster = *find(key);
    topology = cluster.topology;
    intent = cluster.intent;
    replUser = cluster.resource.Spec.Database.Spec.ReplUser;
  }
  const Node* old = intent ? topology.find(static_cast<int>(intent->OldPrimary)) : nullptr;
  // The intent stays while the sandbox stops: the next start rebuilds the old primary, never starts it.
  if (stopping()) return;
  // The old primary comes back as a standby of the new one, from a fresh copy: whatever it wrote that no
  // standby received was never acknowledged.
  const Node primary = topology.primary();
  std::optional<std::string> rebuilt;
  if (!old || old->index == primary.index) rebuilt = "the old primary is not on record";
  // A copy half-made by a sandbox that stopped may run as a standby already: it goes too (fenced, it never
  // took writes).
  if (!rebuilt) stopNodes(key, {*old});
  if (!rebuilt) rebuilt = makeStandby(key, primary, *old, replUser);
  if (!rebuilt) rebuilt = waitStreaming(key, primary, {*old});
  if (rebuilt && stopping()) return;
  const std::string name = old ? nodeName(old->index) : std::string("the old primary");
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  cluster.intent.reset();
  cluster.failover += rebuilt ? "; rebuilding " + name + " as a standby failed: " + *rebuilt
                              : "; " + name + " follows it as a standby";
  enter(key, cluster, Phase::Running);
  log("cluster " + key.second + " in " + key.first + ": " + cluster.failover);
  persistOrLog();
}

}  // namespace vexa::sandbox
