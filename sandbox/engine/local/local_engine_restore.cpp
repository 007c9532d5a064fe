// The local engine's restores and the creations seeded from a backup or from files named by the request.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include "platform/system/files.h"
#include "sandbox/engine/engine_answers.h"
#include "sandbox/engine/local/cron_schedule.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/engine/local/recovery_target.h"
#include "sandbox/engine/local/wal_archiving.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/failover.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"
#include "sandbox/pg/user_files.h"

namespace vexa::sandbox {

using local::kSuperuser;

namespace {

constexpr const char* kRecoverySettings = "vexa-recovery.conf";

std::string utcMoment(std::int64_t milliseconds) {
  return formatRecoveryTarget(Microseconds(std::chrono::microseconds(milliseconds * 1000)));
}

// A new system (initdb) names its WAL segments from the start again: an archive of an earlier one moves
// aside (to `aside`), or archiving would stop at the first name taken.
std::optional<std::string> freshArchive(const ClusterLayout& layout, const std::optional<RunAs>& owner,
                                        const std::string& aside) {
  std::vector<TreeEntry> entries;
  if (listDirectory(layout.archive(), entries) || entries.empty()) return std::nullopt;
  if (auto failure = renameInTree(layout.archive(), aside))
    return "moving the WAL archive aside: " + *failure;
  return makePrivateDirectory(layout.archive(), owner);
}

}  // namespace

msgs::ClusterResponse LocalEngine::restore(const msgs::RestoreClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  const Key key{header.Namespace, header.Name};
  BackupRecord chosen;
  Node primary;
  bool archive = false;
  {
    std::lock_guard lock(mutex_);
    Cluster* cluster = find(key);
    if (!cluster) return refusal("cluster " + header.Name + " not found in namespace " + header.Namespace);
    if (auto refused = admit(*cluster, Operation::Restore, header.Name)) return refusal(*refused);
    const auto entry = std::find_if(cluster->backups.begin(), cluster->backups.end(),
                                    [&](const BackupRecord& b) { return b.Id == request.BackupId; });
    if (entry == cluster->backups.end()) {
      return refusal("backup '" + request.BackupId + "' not found for cluster " + header.Name);
    }
    if (entry->State != "completed") {
      return refusal("backup " + entry->Id + " of cluster " + header.Name + " is " + entry->State +
                     ", not completed");
    }
    chosen = *entry;
    primary = cluster->topology.primary();
    archive = cluster->resource.Spec.Database.Spec.EnableArchiveMode == "Yes";
  }
  // The primary archives the WAL up to the target and its data is set aside: it must answer.
  if (auto refused = primaryRefusal(key, primary)) return refusal(*refused);
  std::string target;
  if (!request.RestoreTimestamp.empty()) {
    if (chosen.Method != "krel") {
      return refusal("backup " + chosen.Id +
                     " is a logical dump (pgdump): it restores only as a whole, not to a "
                     "point in time");
    }
    if (!archive) {
      return refusal("cluster " + header.Name +
                     " does not archive its WAL (enableArchiveMode is not \"Yes\"): "
                     "it restores to the end of a backup only, not to a point in time");
    }
    std::string reason;
    const auto moment = parseRecoveryTarget(request.RestoreTimestamp, reason);
    if (!moment) return refusal(reason);
    const std::int64_t wanted =
        std::chrono::duration_cast<std::chrono::milliseconds>(moment->time_since_epoch()).count();
    if (wanted < chosen.ConsistentAt) {
      return refusal("timestamp " + request.RestoreTimestamp + " is before backup " + chosen.Id +
                     " was whole (" + utcMoment(chosen.ConsistentAt) + "): choose an older backup");
    }
    // Asked without the lock: archiving the current segment takes a moment.
    const auto end = archiveEnd(key, primary.port, reason);
    if (!end) return refusal("the end of the WAL archive is not known: " + reason);
    if (wanted > *end) {
      return refusal("timestamp " + request.RestoreTimestamp + " is after the end of the WAL archive (" +
                     utcMoment(*end) + ")");
    }
    target = formatRecoveryTarget(*moment);
  }
  std::lock_guard lock(mutex_);
  Cluster* cluster = find(key);
  if (!cluster) return refusal("cluster " + header.Name + " not found in namespace " + header.Namespace);
  if (auto refused = admit(*cluster, Operation::Restore, header.Name)) return refusal(*refused);
  if (cluster->topology.primaryId() != primary.index) {
    return refusal("the primary of cluster " + header.Name + " changed meanwhile: try again");
  }
  const std::string lastFailure = cluster->lastFailure;
  cluster->lastFailure.clear();
  enter(key, *cluster, Phase::Restoring,
        "from backup " + chosen.Id + (target.empty() ? "" : " to " + target));
  if (auto failure = persistLocked()) {
    cluster->lastFailure = lastFailure;
    enter(key, *cluster, Phase::Running);
    return refusal("cluster " + header.Name +
                   " was not restored: the change could not be stored: " + *failure);
  }
  post(key, [this, key, chosen, target] { runRestore(key, chosen, target); });
  std::string line = "Restoring cluster " + header.Name + " from backup " + chosen.Id;
  if (!target.empty()) line += " to " + target;
  return ok({line});
}

std::optional<std::string> LocalEngine::recover(const Key& key, const Node& primary,
                                                const std::string& targetTime) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.node(primary.index);
  const auto tools = toolsOf(key);
  // To the end of the backup, replay stays on the backup's own timeline; to a moment, it follows the timeline
  // the cluster ran on at that moment (a failover or restore since the backup may have started another).
  // Either way the promotion starts a new timeline, and WAL written from here on never takes the names of
  // segments archived before.
  std::string timeline = "'current'";
  std::string unread;
  if (const auto moment = targetTime.empty() ? std::nullopt : parseRecoveryTarget(targetTime, unread)) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(moment->time_since_epoch()).count();
    if (const auto then = timelineAt(layout.archive(), at)) timeline = std::to_string(*then);
  }
  std::string settings = "restore_command = " +
                         configValue(restoreCommand(walProgramPath(settings_.dataDir), layout.archive())) +
                         "\n";
  settings += "recovery_target_timeline = " + timeline + "\n";
  settings += targetTime.empty() ? std::string("recovery_target = 'immediate'\n")
                                 : "recovery_target_time = " + configValue(targetTime) + "\n";
  settings += "recovery_target_action = 'promote'\n";
  // In a file of its own, removed after the promotion: standbys copied later must not stop at the target.
  if (auto failure = writePrivateFile(dir + "/" + kRecoverySettings, settings, tools->user())) return failure;
  if (auto failure = appendToFile(dir + "/postgresql.conf",
                                  "include_if_exists = '" + std::string(kRecoverySettings) + "'\n")) {
    return failure;
  }
  if (auto failure = writePrivateFile(dir + "/recovery.signal", "", tools->user())) return failure;
  ChildResult started = tools->commands.start(dir, layout.log(primary.index));
  if (!started.ok()) {
    return "starting the primary from the backup: " + started.describe() + " (see " +
           layout.log(primary.index) + ")";
  }
  // Asked often, as the user waits for the promotion; whether the server still runs is a program of its own
  // (pg_ctl status), so it is asked once a second.
  for (int round = 1;; ++round) {
    std::string reason;
    const auto rows = tools->queries.query(primary.port, "SELECT pg_is_in_recovery()", reason);
    if (rows && !rows->empty() && !rows->front().empty() && rows->front().front() == "f") break;
    if (round % 20 == 0 && !tools->commands.running(dir)) {
      return "replaying the backup's WAL ended before the primary was promoted (see " +
             layout.log(primary.index) + ")";
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::string("the sandbox is stopping");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  removeFile(dir + "/" + kRecoverySettings);
  return std::nullopt;
}

std::optional<std::string> LocalEngine::restorePrimary(const Key& key, const Node& primary,
                                                       const BackupRecord& backup,
                                                       const std::string& targetTime,
                                                       const kvr::v1::VexaDatabaseSpec& spec,
                                                       const std::optional<LocalMonitoring>& monitoring) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string primaryDir = layout.node(primary.index);
  const std::string backupDir = layout.backups() + "/" + backup.Id;
  const bool archive = spec.EnableArchiveMode == "Yes";
  const auto tools = toolsOf(key);
  if (backup.Method == "krel") {
    if (auto problem = tools->backups.unpackBaseBackup(backupDir, primaryDir)) return problem;
    if (auto problem = configure(key, primary, archive)) return problem;
    if (auto problem = recover(key, primary, targetTime)) return problem;
  } else {
    ChildResult made =
        tools->commands.initdb(primaryDir, std::string(kSuperuser), spec.LocaleParameter, spec.InitdbOpts);
    if (!made.ok()) return "initdb: " + made.describe();
    if (auto problem = freshArchive(layout, tools->user(), archiveBeforeRestore(layout.archive())))
      return problem;
    if (auto problem = configure(key, primary, archive)) return problem;
    ChildResult started = tools->commands.start(primaryDir, layout.log(primary.index));
    if (!started.ok()) {
      return "starting the primary: " + started.describe() + " (see " + layout.log(primary.index) + ")";
    }
    if (auto problem = tools->backups.loadDump(backupDir, primary.port)) return problem;
  }
  // A backup of a highly available cluster would have every commit wait for standbys that are rebuilt only
  // later; they are required again once they stream.
  if (auto problem = FailoverSteps(tools->commands, tools->queries).allowAsynchronous(primary.port))
    return problem;
  // The roles as the manifest has them, whatever the backup held.
  return setUpRoles(key, primary, spec, monitoring);
}

void LocalEngine::runRestore(Key key, BackupRecord backup, std::string targetTime) {
  kvr::v1::VexaDatabaseSpec spec;
  std::vector<Node> nodes;
  std::optional<LocalMonitoring> monitoring;
  {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    spec = cluster.resource.Spec.Database.Spec;
    nodes = cluster.topology.nodes();
    monitoring = cluster.monitoring;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const Node& primary = nodes.front();
  const std::string primaryDir = layout.node(primary.index);
  const std::string aside = primaryDir + ".before-restore";
  const auto tools = toolsOf(key);
  stopNodes(key, nodes);
  // What the archive holds now: a restore that fails leaves it so (a new timeline's files go again).
  const std::set<std::string> archived = archivedNames(layout.archive());
  std::optional<std::string> failure = removeData(key, aside);
  // The data of a server that still runs is never moved away under it.
  if (!failure && tools->commands.running(primaryDir))
    failure = "the primary did not stop, so its data stays";
  if (!failure) {
    if (auto unmoved = renameInTree(primaryDir, aside))
      failure = "moving the primary's data aside: " + *unmoved;
  }
  if (!failure) failure = restorePrimary(key, primary, backup, targetTime, spec, monitoring);
  if (failure) {
    // The data from before the restore comes back.
    stopNodes(key, {primary});
    EntryType asideType = EntryType::Missing;
    if (auto unseen = entryType(aside, asideType)) log(*unseen);
    if (asideType == EntryType::Directory) {
      if (auto kept = removeData(key, primaryDir)) log(*kept);
      if (auto unmoved = renameInTree(aside, primaryDir)) log(*unmoved);
    }
    if (auto unput = putArchiveBack(layout.archive(), archived)) log(*unput);
    ChildResult started = tools->commands.start(primaryDir, layout.log(primary.index));
    if (!started.ok()) log("starting the primary again after a failed restore: " + started.describe());
  } else {
    // Out of the way before the cluster is told running; a start never takes the trash for data to put back.
    if (auto kept = discard(key, aside)) log(*kept);
    keepArchiveBefore(layout.archive());
  }
  // The standbys follow whichever primary now runs.
  const std::vector<Node> standbys(nodes.begin() + 1, nodes.end());
  std::optional<std::string> standbyFailure;
  for (const Node& standby : standbys) {
    standbyFailure = makeStandby(key, primary, standby, spec.ReplUser);
    if (standbyFailure) break;
  }
  if (!standbyFailure) standbyFailure = waitStreaming(key, primary, standbys);
  if (!standbyFailure && highlyAvailable(spec)) standbyFailure = requireSynchronous(key, primary.port);
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  enter(key, cluster, Phase::Running);
  const std::string what =
      "restoring from backup " + backup.Id + (targetTime.empty() ? "" : " to " + targetTime);
  if (failure) {
    cluster.lastFailure = what + " failed, the data from before is back: " + *failure;
  } else if (standbyFailure) {
    cluster.lastFailure = what + ": rebuilding the standbys failed: " + *standbyFailure;
  }
  if (!cluster.lastFailure.empty())
    log("cluster " + key.second + " in " + key.first + ": " + cluster.lastFailure);
  persistOrLog();
}

std::variant<LocalEngine::Seed, std::string> LocalEngine::seedOf(const msgs::CreateClusterRequest& request,
                                                                 bool keptData) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  const ClusterLayout layout(settings_.dataDir, request.Namespace, request.Name);
  Seed seed;
  if (database.RestoreData) {
    if (keptData) return seed;  // the kept data directory is newer than any backup
    const std::vector<BackupRecord> kept = BackupStore::recorded(layout.backups());
    if (kept.empty()) {
      return "no kept data or completed backup of an earlier cluster " + request.Name + " in namespace " +
             request.Namespace + " to start from";
    }
    seed.backupDir = layout.backups() + "/" + kept.back().Id;
    seed.method = kept.back().Method;
  } else if (!database.FromBackupFile.empty()) {
    // Checked here with the servers' user's rights, so that a request is refused before it is answered; the
    // cluster's own user, which does not exist yet, reads it again when the data is planted.
    FileHandle file;
    if (auto reason = openRequestFile(commands_.runAs(), database.FromBackupFile, file)) return *reason;
    seed.outsideFiles.push_back(database.FromBackupFile);
  } else if (database.UsePgRestore) {
    const std::string& dir = database.RestoreDir;
    if (dir.empty())
      return std::string(
          "usePgRestore needs the manifest's restoreDir: a pg_dump archive or a "
          "directory of them");
    if (auto reason = requestArchives(commands_.runAs(), "restoreDir", dir, seed.outsideFiles))
      return *reason;
  }
  return seed;
}

std::optional<std::string> LocalEngine::plant(const Key& key, const Node& primary, bool reuseData,
                                              const Seed& seed, const kvr::v1::VexaDatabaseSpec& spec) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.node(primary.index);
  const bool archive = spec.EnableArchiveMode == "Yes";
  const auto tools = toolsOf(key);
  const std::optional<RunAs>& owner = tools->user();
  // Files named by the request are copied in by the sandbox first: the servers' tools read only the
  // cluster's own copies, never a path that a request chose.
  const std::string incoming = layout.root() + "/incoming";
  std::string foreignTar;
  std::vector<std::string> archives;
  for (std::size_t i = 0; i < seed.outsideFiles.size(); ++i) {
    if (auto failure = makePrivateDirectory(incoming, owner)) return failure;
    const std::string copy = incoming + "/" + std::to_string(i + 1);
    BackupFileKind kind{};
    if (auto failure = BackupStore::takeInFile(owner, seed.outsideFiles[i], copy, owner, kind)) {
      return failure;
    }
    if (kind == BackupFileKind::BaseBackupTar) {
      if (seed.outsideFiles.size() > 1)
        return "backup file " + seed.outsideFiles[i] + " is a tar, not a dump";
      foreignTar = copy;
    } else {
      archives.push_back(copy);
    }
  }
  auto finish = [&](std::optional<std::string> failure) {
    removeTree(incoming);
    return failure;
  };
  if (seed.method == "krel" || !foreignTar.empty()) {
    if (auto failure = foreignTar.empty() ? tools->backups.unpackBaseBackup(seed.backupDir, dir)
                                          : tools->backups.unpackTar(foreignTar, dir)) {
      return finish(failure);
    }
    if (!foreignTar.empty()) {
      // A data directory from elsewhere keeps none of its settings or access rules: they could run commands
      // (archive_command, preloaded libraries) or let connections in without a password.
      const std::string hba =
          "local all all trust\nlocal replication all trust\n"
          "host all all 127.0.0.1/32 scram-sha-256\nhost replication all 127.0.0.1/32 scram-sha-256\n";
      for (const auto& [file, contents] : {std::pair<std::string, std::string>{"postgresql.conf", ""},
                                           {"postgresql.auto.conf", ""},
                                           {"pg_hba.conf", hba},
                                           {"pg_ident.conf", ""}}) {
        if (auto failure = writePrivateFile(dir + "/" + file, contents, owner)) return finish(failure);
      }
      for (const char* stale : {"standby.signal", "recovery.signal", "postmaster.pid"}) {
        if (auto failure = removeFile(dir + "/" + stale)) return finish(failure);
      }
    }
    if (auto failure = configure(key, primary, archive)) return finish(failure);
    return finish(recover(key, primary, ""));
  }
  if (!reuseData) {
    ChildResult made =
        tools->commands.initdb(dir, std::string(kSuperuser), spec.LocaleParameter, spec.InitdbOpts);
    if (!made.ok()) return finish("initdb: " + made.describe());
    const std::string aside = layout.archive() + "-before-" + std::to_string(unixMilliseconds());
    if (auto failure = freshArchive(layout, owner, aside)) return finish(failure);
  }
  // Kept data gets this creation's port and settings too: the later lines of the file win.
  if (auto failure = configure(key, primary, archive)) return finish(failure);
  ChildResult started = tools->commands.start(dir, layout.log(primary.index));
  if (!started.ok()) {
    return finish("starting the primary: " + started.describe() + " (see " + layout.log(primary.index) + ")");
  }
  if (seed.method == "pgdump") return finish(tools->backups.loadDump(seed.backupDir, primary.port));
  if (!archives.empty()) {
    // The manifest's user and database first: the archives load into them.
    if (auto failure = setUpRoles(key, primary, spec, std::nullopt)) return finish(failure);
    const std::string database = spec.Name.empty() ? "postgres" : spec.Name;
    const std::string role = spec.User.empty() ? std::string(kSuperuser) : spec.User;
    for (const std::string& file : archives) {
      if (auto failure = tools->backups.loadForeignArchive(file, primary.port, database, role))
        return finish(failure);
    }
  }
  return finish(std::nullopt);
}

}  // namespace vexa::sandbox
