// The local engine's start: the stored clusters read back, their servers adopted or started again, and the
// work that a stopped sandbox left half-done finished or undone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "platform/codec/json.h"
#include "platform/system/files.h"
#include "platform/text/controls.h"
#include "sandbox/engine/engine_answers.h"
#include "sandbox/engine/local/backup_id.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/engine/local/wal_archiving.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/failover.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {

using local::address;
using local::nodeName;

namespace {

constexpr std::int64_t kMaxNodeId = 1 << 20;

// The ids of the nodeK directories under a cluster's directory.
std::vector<int> nodeDirectories(const std::string& root) {
  std::vector<int> ids;
  std::vector<TreeEntry> entries;
  listDirectory(root, entries);
  for (const TreeEntry& entry : entries) {
    const std::string& name = entry.name;
    if (name.size() < 5 || name.size() > 11 || !name.starts_with("node")) continue;
    if (!std::all_of(name.begin() + 4, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    if (entry.type == EntryType::Directory) ids.push_back(std::stoi(name.substr(4)));
  }
  return ids;
}

// Why a cluster's stored backups cannot be taken, or nullopt. A backup's id becomes a path under backups/
// (a cut-short one is removed at the start); a stored file that holds another is not one this sandbox wrote.
std::optional<std::string> checkStoredBackups(const std::vector<BackupRecord>& backups,
                                              const std::optional<LocalBackupSchedule>& schedule) {
  for (const BackupRecord& backup : backups) {
    if (!isBackupId(backup.Id)) {
      return "backup id '" + text::escapeLineControls(backup.Id) + "' is not one the sandbox makes";
    }
    if (!isBackupMethod(backup.Method)) {
      return "backup " + backup.Id + " has the unknown method '" + text::escapeLineControls(backup.Method) +
             "'";
    }
  }
  if (schedule && !isBackupMethod(schedule->Method)) {
    return "its backup schedule has the unknown method '" + text::escapeLineControls(schedule->Method) + "'";
  }
  return std::nullopt;
}

// The text of a server's settings file, read as root without following a link and without waiting on a
// pipe put in its place (the cluster's user owns the directory); nullopt when it is no regular file.
std::optional<std::string> settingsText(const std::string& path) {
  std::string text;
  if (readSmallFile(path, std::size_t{1} << 20, text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> LocalEngine::loadState(std::string_view json) {
  LocalState state;
  if (auto error = codec::readJson(json, state)) return error;
  if (state.UidCounter < 0 || state.BackupCounter < 0) return std::string("negative counter");
  std::map<Key, Cluster> clusters;
  for (LocalCluster& stored : state.Clusters.value_or(std::vector<LocalCluster>{})) {
    const Key key{stored.Resource.ObjectMeta.Namespace, stored.Resource.ObjectMeta.Name};
    for (const std::string* name : {&key.first, &key.second}) {
      if (auto refused = checkDirectoryName("stored", *name)) return refused;
    }
    const std::string who = "cluster " + key.second + " in " + key.first;
    if (clusters.contains(key)) return who + " stored twice";
    Cluster& cluster = clusters[key];
    cluster.resource = std::move(stored.Resource);
    std::vector<Node> nodes;
    for (const LocalNode& node : stored.Nodes.value_or(std::vector<LocalNode>{})) {
      if (node.Port <= 0 || node.Port > 65535 || node.Index < 0 || node.Index > kMaxNodeId) {
        return who + ": a server with port " + std::to_string(node.Port) + " and number " +
               std::to_string(node.Index);
      }
      nodes.push_back({static_cast<int>(node.Index), static_cast<int>(node.Port), node.Role});
    }
    auto topology = Topology::fromStored(std::move(nodes), std::min(stored.NextNodeId, kMaxNodeId));
    if (auto* reason = std::get_if<std::string>(&topology)) return who + " has " + *reason;
    cluster.topology = std::move(std::get<Topology>(topology));
    const auto phase = phaseNamed(cluster.resource.Status.State.value);
    if (!phase) {
      return who + " is in the unknown state '" +
             text::escapeLineControls(cluster.resource.Status.State.value) + "'";
    }
    cluster.phase = *phase;
    cluster.intent = std::move(stored.FailoverIntent);
    if (cluster.intent &&
        (!cluster.topology.find(static_cast<int>(cluster.intent->OldPrimary)) ||
         (cluster.intent->Chosen && !cluster.topology.find(static_cast<int>(cluster.intent->NewPrimary))))) {
      return who + ": its failover names a server it does not have";
    }
    cluster.monitoring = std::move(stored.Monitoring);
    cluster.version = std::move(stored.Version);
    cluster.failover = std::move(stored.Failover);
    if (stored.RouterPort < 0 || stored.RouterPort > 65535) {
      return who + ": query router port " + std::to_string(stored.RouterPort);
    }
    cluster.routerPort = static_cast<int>(stored.RouterPort);
    cluster.backups = stored.Backups.value_or(std::vector<BackupRecord>{});
    cluster.schedule = std::move(stored.Schedule);
    if (auto refused = checkStoredBackups(cluster.backups, cluster.schedule)) return who + ": " + *refused;
    cluster.osUser = std::move(stored.OsUser);
  }
  // Each cluster's tools act as its own user; one whose user cannot be used starts nothing.
  for (auto& [key, cluster] : clusters) {
    auto tools = storedTools(key, cluster.osUser);
    if (auto* failure = std::get_if<std::string>(&tools)) {
      const std::string why = "cluster " + key.second + " in " + key.first + ": " + *failure;
      log(why + "; marked failed");
      enter(key, cluster, Phase::Failed, *failure);
      continue;
    }
    setTools(key, std::get<std::shared_ptr<const ClusterTools>>(std::move(tools)));
  }
  // The servers are brought back before the clusters are installed, without the lock: no request is served
  // yet, and the watcher and the scheduler see the clusters only once they are in order.
  std::vector<std::pair<Key, std::function<void()>>> followUps;
  std::set<int> recorded;  // every port the loaded clusters hold, running or not
  for (const auto& [key, cluster] : clusters) {
    for (const Node& node : cluster.topology.nodes()) recorded.insert(node.port);
    if (cluster.routerPort != 0) recorded.insert(cluster.routerPort);
  }
  for (auto& [key, cluster] : clusters) {
    settleCutShortBackups(key, cluster);
    followUps.emplace_back(key, revive(key, cluster, recorded));
  }
  {
    std::lock_guard lock(mutex_);
    clusters_ = std::move(clusters);
    // The watcher gives an adopted primary its full time too, from now.
    for (auto& [key, cluster] : clusters_) cluster.healthyAt = Clock::now();
    uidCounter_ = static_cast<std::uint64_t>(state.UidCounter);
    backupCounter_ = static_cast<std::uint64_t>(state.BackupCounter);
    persistOrLog();
  }
  wake_.notify_all();
  for (auto& [key, job] : followUps) {
    if (job) post(key, std::move(job));
  }
  for (const auto& followUp : followUps) emptyTrash(followUp.first);
  return std::nullopt;
}

void LocalEngine::removeStrays(const Key& key, Cluster& cluster) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  for (int index : nodeDirectories(layout.root())) {
    if (cluster.topology.find(index)) continue;
    stopNodes(key, {{index, 0, "standby"}});
    if (auto kept = removeData(key, layout.node(index))) {
      log("cluster " + key.second + " in " + key.first + ": " + *kept);
      continue;
    }
    if (auto undropped = dropSlot(key, cluster.topology.primary(), index)) log(*undropped);
  }
}

bool LocalEngine::pointSockets(const Key& key, int index) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string config = layout.node(index) + "/postgresql.conf";
  const std::string wanted = "unix_socket_directories = " + configValue(toolsOf(key)->socketDir);
  const std::optional<std::string> text = settingsText(config);
  if (!text) return false;
  // The last setting of a name is the one that holds.
  std::string_view last;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = std::string_view(*text).substr(at, end - at);
    if (line.starts_with("unix_socket_directories")) last = line;
    at = end + 1;
  }
  if (last.empty() || last == wanted) return false;
  if (auto failure = appendToFile(config, wanted + "\n")) {
    log("cluster " + key.second + " in " + key.first + ": " + *failure);
    return false;
  }
  return true;
}

std::optional<std::string> LocalEngine::moveStoppedStandby(const Key& key, Cluster& cluster, const Node& node,
                                                           std::set<int>& recorded) {
  if (portIsFree(node.port)) return std::nullopt;
  const std::string taken = "port " + std::to_string(node.port) + " of " + nodeName(node.index) +
                            " was taken by another program while the sandbox was down";
  // The standbys' settings and password file name the primary's port: it keeps its port and waits for it.
  if (node.index == cluster.topology.primaryId()) return taken + "; the primary keeps it";
  const auto port = choosePort(0, settings_.ports, recorded);
  if (!port) return taken + ", and no other port is free";
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  // The last setting of a name in postgresql.conf is the one that holds.
  if (auto failure = appendToFile(layout.node(node.index) + "/postgresql.conf",
                                  "port = " + std::to_string(*port) + "\n")) {
    return taken + ": " + *failure;
  }
  recorded.insert(*port);
  cluster.topology.setPort(node.index, *port);
  const std::string note = nodeName(node.index) + " moved from " + address(node.port) + " to " +
                           address(*port) + " (" + taken + ")";
  cluster.moves.push_back(note);
  log("cluster " + key.second + " in " + key.first + ": " + note);
  return std::nullopt;
}

std::function<void()> LocalEngine::revive(const Key& key, Cluster& cluster, std::set<int>& recorded) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string who = "cluster " + key.second + " in " + key.first;
  if (cluster.phase == Phase::Failed) return {};
  if (cluster.phase == Phase::Creating) {
    // Cut short: what was made is not trusted to be whole.
    routerOf(key).stop();
    stopNodes(key, cluster.topology.nodes());
    enter(key, cluster, Phase::Failed, "the sandbox stopped while the cluster was being created");
    log(who + ": its creation was cut short; marked failed");
    return {};
  }
  // A failover cut short: its old primary is fenced and stays down until it is rebuilt as a standby.
  const bool fenced = cluster.intent.has_value();
  const int oldPrimary = fenced ? static_cast<int>(cluster.intent->OldPrimary) : -1;
  const bool switched = fenced && cluster.topology.primaryId() != oldPrimary;
  const auto tools = toolsOf(key);
  if (fenced && !switched) {
    if (auto failure = FailoverSteps(tools->commands, tools->queries).fence(layout.node(oldPrimary)))
      log(who + ": " + *failure);
  }
  const Phase phase = cluster.phase;
  enter(key, cluster, Phase::Running);
  // A scaling cut short keeps the servers recorded before it; a standby it was making is removed.
  if (phase == Phase::Scaling) removeStrays(key, cluster);
  bool restarted = false;
  for (const Node& node : cluster.topology.nodes()) {
    const std::string dir = layout.node(node.index);
    if (node.index == oldPrimary) continue;
    const bool moved = pointSockets(key, node.index);
    if (moved && tools->commands.running(dir)) {
      // The sandbox reaches its servers through their cluster's socket directory only.
      ChildResult stopped = tools->commands.stop(dir);
      log(who + ": restarting " + clusterName(key, node.index) + " in its socket directory" +
          (stopped.ok() ? std::string() : ": " + stopped.describe()));
    }
    // A server made by an older sandbox archives with its command; ours takes over (later lines win).
    bool newCommand = false;
    if (auto failure = refreshArchiveCommand(
            dir + "/postgresql.conf", archiveCommand(walProgramPath(settings_.dataDir), layout.archive()),
            newCommand)) {
      log(who + ": " + *failure);
    }
    if (tools->commands.running(dir)) {
      log(who + ": adopted the running server " + clusterName(key, node.index) + " on " + address(node.port));
      std::string reason;
      if (newCommand && !tools->queries.query(node.port, "SELECT pg_reload_conf()", reason)) {
        log(who + ": reloading the settings of " + clusterName(key, node.index) + ": " + reason);
      }
      continue;
    }
    restarted = true;
    if (auto unmoved = moveStoppedStandby(key, cluster, node, recorded)) log(who + ": " + *unmoved);
    const Node& placed = *cluster.topology.find(node.index);
    ChildResult started = tools->commands.start(dir, layout.log(node.index));
    if (started.ok()) {
      log(who + ": started " + clusterName(key, node.index) + " on " + address(placed.port));
    } else {
      log(who + ": starting " + clusterName(key, node.index) + ": " + started.describe());
    }
  }
  // A router in front of the old primary waits for the failover to point it at the new one.
  if (cluster.routerPort != 0 && (!fenced || switched)) {
    if (auto failure = runRouter(key, cluster.routerPort, cluster.topology.primary().port))
      log(who + ": " + *failure);
  }
  if (fenced) {
    const std::string old = nodeName(oldPrimary);
    log(who + ": completing the failover cut short; " + old + ", the old primary, stays fenced");
    if (switched) {
      enter(key, cluster, Phase::Rebuilding,
            old + ", the old primary, is being rebuilt as a standby of " +
                nodeName(cluster.topology.primaryId()));
      return [this, key] { rebuildOldPrimary(key); };
    }
    enter(key, cluster, Phase::FailingOver, old + " stopped answering at " + cluster.intent->Since);
    return [this, key] { failOver(key); };
  }
  if (!restarted || cluster.topology.standbyCount() == 0) return {};
  // Standbys started again first catch up with the primary; the cluster runs once they stream.
  enter(key, cluster, Phase::Starting, "waiting for the standbys to stream");
  return [this, key, primary = cluster.topology.primary(), standbys = cluster.topology.standbys()] {
    const std::optional<std::string> failure = waitStreaming(key, primary, standbys);
    std::lock_guard lock(mutex_);
    Cluster& restored = *find(key);
    enter(key, restored, Phase::Running);
    if (failure) restored.lastFailure = "after the restart: " + *failure;
    persistOrLog();
  };
}

}  // namespace vexa::sandbox
