// The local engine's high availability: the watcher of the primaries and the failover itself. The PostgreSQL
// steps live in failover.cpp; this file decides when to take them and records what they did.

#include <chrono>
#include <ctime>
#include <filesystem>

#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/failover.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(500);
// Probes in a row the primary must miss (about 2 s of silence): one lost probe on a busy machine is no
// reason to take the writes elsewhere.
constexpr int kMissesBeforeFailover = 4;
constexpr int kMaxNodes = 17;  // a primary and the most standbys the engine runs

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string nodeName(int index) { return "node" + std::to_string(index); }

kvr::v1::VexaClusterStatus running() {
  return {.State = kvr::v1::VexaClusterState{"running"}, .Message = {}};
}

}  // namespace

bool LocalEngine::highlyAvailable(const kvr::v1::VexaDatabaseSpec& spec) {
  return spec.EnableHAMode == "Yes";
}

void LocalEngine::startWatch() {
  watch_ = std::make_unique<PeriodicTask>(kWatchInterval, [this] { watchPrimaries(); });
}

std::optional<std::string> LocalEngine::requireSynchronous(const Key& key, int primaryPort) {
  std::vector<std::string> names;
  for (int index = 0; index < kMaxNodes; ++index) names.push_back(clusterName(key, index));
  return FailoverSteps(commands_, queries_).requireSynchronous(primaryPort, names);
}

void LocalEngine::keepPrimaryAsNode0(const Key& key, int primaryIndex) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string primary = layout.node(primaryIndex), first = layout.node(0),
                    aside = layout.root() + "/node-swap";
  std::error_code error;
  std::filesystem::rename(first, aside, error);
  if (!error) std::filesystem::rename(primary, first, error);
  if (!error) std::filesystem::rename(aside, primary, error);
  if (error) {
    log("cluster " + key.second + " in " + key.first +
        ": moving the primary's data to node0: " + error.message());
  }
}

void LocalEngine::watchPrimaries() {
  std::vector<std::pair<Key, int>> watched;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (const auto& [key, cluster] : clusters_) {
      if (highlyAvailable(cluster.resource.Spec.Database.Spec) && !cluster.busy &&
          cluster.resource.Status.State.value == "running") {
        watched.emplace_back(key, cluster.nodes.front().port);
      }
    }
  }
  // The servers are asked without the lock, as show does.
  for (const auto& [key, port] : watched) {
    const bool answers = queries_.accepts(port);
    std::lock_guard lock(mutex_);
    Cluster* cluster = find(key);
    if (stopping_ || !cluster || cluster->busy || cluster->nodes.front().port != port) continue;
    cluster->primaryMisses = answers ? 0 : cluster->primaryMisses + 1;
    if (cluster->primaryMisses < kMissesBeforeFailover) continue;
    cluster->primaryMisses = 0;
    // Busy keeps scaling and deleting out until the failover is done.
    cluster->busy = true;
    cluster->resource.Status = {.State = kvr::v1::VexaClusterState{"failing over"},
                                .Message = nodeName(cluster->nodes.front().index) + " stopped answering"};
    log("cluster " + key.second + " in " + key.first + ": the primary " +
        clusterName(key, cluster->nodes.front().index) + " stopped answering; failing over");
    launch([this, key = key] { failOver(key); });
  }
}

void LocalEngine::failOver(Key key) {
  std::vector<Node> nodes;
  kvr::v1::VexaDatabaseSpec spec;
  int routerPort = 0;
  {
    std::lock_guard lock(mutex_);
    const Cluster& cluster = *find(key);
    nodes = cluster.nodes;
    routerPort = cluster.routerPort;
    spec = cluster.resource.Spec.Database.Spec;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const FailoverSteps steps(commands_, queries_);
  const std::string who = "cluster " + key.second + " in " + key.first;
  const Node old = nodes.front();
  const std::string since = utcNow();
  auto positions = [&] {
    std::vector<WalPosition> found;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      std::string reason;
      if (auto bytes = steps.walPosition(nodes[i].port, reason)) {
        found.push_back({nodes[i].index, nodes[i].port, *bytes});
      } else {
        log(who + ": standby " + clusterName(key, nodes[i].index) + " cannot take over: " + reason);
      }
    }
    return found;
  };
  // Ends the failover: the nodes in their new order (the primary first), what happened, and whether the
  // cluster is left to the watcher again.
  auto record = [&](const std::vector<Node>& order, const std::string& note, bool done, bool failed = false) {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    cluster.nodes = order;
    cluster.failover = note;
    cluster.busy = !done;
    // A cluster left without a primary is no longer watched: another failover could only make it worse.
    cluster.resource.Status =
        failed ? kvr::v1::VexaClusterStatus{.State = kvr::v1::VexaClusterState{"degraded"}, .Message = note}
               : running();
    log(who + ": " + note);
    if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
  };

  // A primary that answers again after all (a moment of overload) keeps its place; so does one that no
  // standby could replace, since fencing it would only leave the cluster without any server taking writes.
  if (queries_.accepts(old.port))
    return record(nodes,
                  "the primary " + nodeName(old.index) + " missed probes at " + since + " but answers again",
                  true);
  if (positions().empty()) {
    return record(nodes,
                  "the primary " + nodeName(old.index) + " stopped answering at " + since +
                      ", and no standby can take over",
                  true);
  }
  // From here on the old primary never takes a write again, so the WAL positions compared below are final.
  if (auto failure = steps.fence(layout.node(old.index))) {
    return record(nodes,
                  "the primary " + nodeName(old.index) + " stopped answering at " + since +
                      " but could not be fenced: " + *failure,
                  true);
  }
  const auto chosen = mostAdvanced(positions());
  std::optional<std::string> failure;
  if (!chosen) failure = "no standby answers any more";
  // Set before the promotion, so that the first write the new primary acknowledges is on a standby too.
  if (!failure) failure = requireSynchronous(key, chosen->port);
  if (!failure) failure = steps.promote(chosen->port);
  if (failure) {
    // The fenced node stays first: it is started as a standby if at all, and the cluster takes no writes
    // until an administrator steps in.
    return record(nodes,
                  "the primary " + nodeName(old.index) + " stopped answering at " + since +
                      "; the failover failed: " + *failure,
                  true, true);
  }
  std::vector<Node> order;
  for (const Node& node : nodes) {
    if (node.index == chosen->index) order.insert(order.begin(), {node.index, node.port, "primary"});
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (nodes[i].index != chosen->index) order.push_back(nodes[i]);
  }
  order.push_back({old.index, old.port, "standby"});
  const Node& primary = order.front();

  // The standbys (and pg_basebackup) find the replication password for whichever server is the primary.
  std::string passfile;
  for (const Node& node : order)
    passfile += passfileLine("127.0.0.1", node.port, spec.ReplUser, spec.ReplPassword);
  const std::string passfilePath = layout.root() + "/repl.pass";
  std::vector<std::string> problems;
  if (auto unwritten = writePrivateFile(passfilePath, passfile, commands_.runAs()))
    problems.push_back(*unwritten);
  const std::string conninfo = replicationConninfo(primary.port, spec.ReplUser, passfilePath);
  for (std::size_t i = 1; i + 1 < order.size(); ++i) {
    const std::string slot = slotName(order[i].index);
    auto problem = steps.ensureSlot(primary.port, slot);
    if (!problem) problem = steps.follow(order[i].port, conninfo, slot);
    if (problem) problems.push_back(*problem);
  }
  if (routerPort != 0) {
    if (auto problem = routerOf(key).follow(routerPort, primary.port)) problems.push_back(*problem);
  }
  std::string note = nodeName(primary.index) + " (127.0.0.1:" + std::to_string(primary.port) +
                     ") is the primary since a failover at " + since + ": " + nodeName(old.index) +
                     " stopped answering";
  for (const std::string& problem : problems) note += "; " + problem;
  record(order, note + "; rebuilding " + nodeName(old.index) + " as a standby", false);

  // The old primary comes back as a standby of the new one, from a fresh copy: whatever it wrote that no
  // standby received was never acknowledged.
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
  }
  std::optional<std::string> rebuilt = stopping ? std::optional<std::string>("the sandbox is stopping")
                                                : makeStandby(key, primary, order.back(), spec.ReplUser);
  if (!rebuilt) rebuilt = waitStreaming(key, primary, {order.back()});
  record(order,
         note + (rebuilt ? "; rebuilding " + nodeName(old.index) + " as a standby failed: " + *rebuilt
                         : "; " + nodeName(old.index) + " follows it as a standby"),
         true);
}

}  // namespace vexa::sandbox
