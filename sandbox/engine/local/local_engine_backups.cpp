// The local engine's backups, restores, seeded creations and backup schedules.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/system/files.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/engine/engine_answers.h"
#include "sandbox/engine/local/cron_schedule.h"
#include "sandbox/pg/failover.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/engine/local/recovery_target.h"
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {
namespace {

constexpr std::string_view kSuperuser = "corvan";
constexpr const char* kRecoverySettings = "vexa-recovery.conf";
constexpr auto kArchiveWait = std::chrono::seconds(60);
constexpr auto kScheduleTick = std::chrono::seconds(20);

std::string humanBytes(std::int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string seconds(std::int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
  return text;
}

std::string utcMoment(std::int64_t milliseconds) {
  return formatRecoveryTarget(Microseconds(std::chrono::microseconds(milliseconds * 1000)));
}

// The manifest's count of backups to keep, carried as text; 0 when absent or not a count.
std::int64_t manifestKeep(const std::string& text) {
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(text);
}

// Why a file named by a request cannot be a backup source, or nullopt: it must open for reading (as the
// sandbox) and be a regular file.
std::optional<std::string> unreadable(const std::string& path, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string(what) + " " + path + ": " + system::errorReason(errno);
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) return std::string(what) + " " + path + " is not a regular file";
  return std::nullopt;
}

bool startsWithDumpMagic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[5] = {};
  const bool found = ::read(fd, magic, sizeof magic) == 5 && std::string_view(magic, 5) == "PGDMP";
  ::close(fd);
  return found;
}

// A new system (initdb) names its WAL segments from the start again: an archive of an earlier one moves
// aside, or archiving would stop at the first name taken.
std::optional<std::string> freshArchive(const ClusterLayout& layout, const std::optional<RunAs>& owner) {
  std::error_code error;
  if (std::filesystem::is_empty(layout.archive(), error) || error) return std::nullopt;
  const std::string aside = layout.archive() + "-before-" + std::to_string(unixMilliseconds());
  std::filesystem::rename(layout.archive(), aside, error);
  if (error) return "moving the WAL archive aside: " + error.message();
  return makePrivateDirectory(layout.archive(), owner);
}

}  // namespace

const codec::RecordInfo& LocalBackupSchedule::schema() {
  static const codec::RecordInfo info{"LocalBackupSchedule",
                                      {
                                          codec::field<&LocalBackupSchedule::Cron>("Cron"),
                                          codec::field<&LocalBackupSchedule::Method>("Method"),
                                          codec::field<&LocalBackupSchedule::Keep>("Keep"),
                                          codec::field<&LocalBackupSchedule::NextAt>("NextAt"),
                                      }};
  return info;
}

std::string LocalEngine::nextBackupId() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string(stamp) + "-" + std::to_string(++backupCounter_);
}

msgs::ClusterResponse LocalEngine::backup(const msgs::BackupClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  const Key key{header.Namespace, header.Name};
  const std::string method = request.Method.empty() ? "krel" : request.Method;
  if (method != "krel" && method != "pgdump") {
    return refusal("unsupported backup method " + request.Method + " (krel or pgdump)");
  }
  if (request.NumBackupsToKeep < 0) {
    return refusal("number of backups to keep " + std::to_string(request.NumBackupsToKeep) + " is negative");
  }
  std::lock_guard lock(mutex_);
  Cluster* cluster = find(key);
  if (!cluster) return refusal("cluster " + header.Name + " not found in namespace " + header.Namespace);
  const std::int64_t keep = request.NumBackupsToKeep > 0
                                ? request.NumBackupsToKeep
                                : manifestKeep(cluster->resource.Spec.Backup.Spec.NumBackupsToKeep);
  if (!request.Schedule.empty()) {
    std::string reason;
    const auto cron = CronSchedule::parse(request.Schedule, reason);
    if (!cron) return refusal(reason);
    const auto next = cron->next(std::time(nullptr));
    if (!next) return refusal("schedule '" + request.Schedule + "' names no minute within five years");
    const std::optional<LocalBackupSchedule> before = cluster->schedule;
    cluster->schedule = LocalBackupSchedule{request.Schedule, method, keep, *next};
    if (auto failure = persistLocked()) {
      cluster->schedule = before;
      return refusal("the schedule of cluster " + header.Name + " was not stored: " + *failure);
    }
    wake_.notify_all();
    return ok({"Scheduled backups of cluster " + header.Name + " at '" + request.Schedule + "' (method " +
               method + "), keeping " + std::to_string(keep) + ", next run " + localMinute(*next)});
  }
  const std::string& state = cluster->resource.Status.State.value;
  if (cluster->busy || state != "running") {
    return refusal("cluster " + header.Name + " is " + state + ": back it up when it is running");
  }
  if (cluster->backingUp) return refusal("a backup of cluster " + header.Name + " is running already");
  if (stopping_) return refusal("the sandbox is stopping");
  BackupRecord record;
  record.Id = nextBackupId();
  record.Method = method;
  record.State = "running";
  record.StartedAt = std::time(nullptr);
  cluster->backups.push_back(record);
  cluster->backingUp = true;
  if (auto failure = persistLocked()) {
    cluster->backups.pop_back();
    cluster->backingUp = false;
    return refusal("the backup of cluster " + header.Name +
                   " was not started: the change could not be stored: " + *failure);
  }
  launch([this, key, record, keep] { runBackup(key, record, keep); });
  return ok({"Backup " + record.Id + " of cluster " + header.Name + " started (method " + method + ")"});
}

void LocalEngine::runBackup(Key key, BackupRecord record, std::int64_t keep) {
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    port = find(key)->nodes.front().port;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.backups() + "/" + record.Id;
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::string> failure = makePrivateDirectory(layout.backups(), commands_.runAs());
  if (!failure) {
    failure = record.Method == "krel" ? backupStore_.makeBaseBackup(dir, port, record.ConsistentAt)
                                      : backupStore_.makeDump(dir, port);
  }
  record.Milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  record.FinishedAt = unixMilliseconds();
  record.Bytes = BackupStore::sizeOf(dir);
  record.State = "completed";
  if (!failure) failure = BackupStore::writeRecord(dir, record, commands_.runAs());
  if (failure) {
    record.State = "failed";
    record.Message = *failure;
    record.Bytes = 0;
    removeTree(dir);
    log("backup " + record.Id + " of cluster " + key.second + " in " + key.first + " failed: " + *failure);
  }
  std::lock_guard lock(mutex_);
  Cluster* cluster = find(key);
  if (!cluster) return;
  cluster->backingUp = false;
  for (BackupRecord& entry : cluster->backups) {
    if (entry.Id == record.Id) entry = record;
  }
  if (!failure && keep > 0) {
    for (const std::string& id : backupsToPrune(cluster->backups, keep)) {
      if (auto unremoved = removeTree(layout.backups() + "/" + id)) {
        log("pruning backup " + id + ": " + *unremoved);
        continue;
      }
      std::erase_if(cluster->backups, [&](const BackupRecord& entry) { return entry.Id == id; });
    }
  }
  if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
}

msgs::ClusterResponse LocalEngine::showBackups(const msgs::RequestHeader& request) {
  std::lock_guard lock(mutex_);
  Cluster* cluster = find({request.Namespace, request.Name});
  if (!cluster) return refusal("cluster " + request.Name + " not found in namespace " + request.Namespace);
  if (cluster->backups.empty() && !cluster->schedule) return ok({"No backups of cluster " + request.Name});
  std::vector<std::string> lines;
  for (const BackupRecord& entry : cluster->backups) {
    std::string line = entry.Id + "  " + entry.Method + "  now  " + entry.State;
    if (entry.State == "completed") {
      line += "  " + humanBytes(entry.Bytes) + " in " + seconds(entry.Milliseconds);
    } else if (entry.State == "failed") {
      line += ": " + entry.Message;
    }
    lines.push_back(std::move(line));
  }
  if (cluster->schedule) {
    const LocalBackupSchedule& schedule = *cluster->schedule;
    lines.push_back("schedule  " + schedule.Method + "  scheduled '" + schedule.Cron + "', keeping " +
                    std::to_string(schedule.Keep) + ", next run " + localMinute(schedule.NextAt));
  }
  return ok(std::move(lines));
}

std::optional<std::int64_t> LocalEngine::archiveEnd(const Key& key, int primaryPort, std::string& reason) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  if (queries_.accepts(primaryPort)) {
    // A commit stamped after `end` lets replay know that it has passed any target up to `end`; the switch
    // sends the segment holding it to the archive.
    const std::int64_t end = unixMilliseconds();
    // One session for the mark, the switch and the wait.
    auto session = queries_.session(primaryPort, reason);
    if (!session || !session->query("SELECT pg_current_xact_id()", {}, reason)) return std::nullopt;
    const auto switched = session->query("SELECT pg_walfile_name(pg_switch_wal())", {}, reason);
    if (!switched) return std::nullopt;
    if (switched->empty() || switched->front().empty() || !switched->front().front()) {
      reason = "the primary did not name the WAL segment it switched from";
      return std::nullopt;
    }
    const std::string segment = *switched->front().front();
    const auto deadline = std::chrono::steady_clock::now() + kArchiveWait;
    for (;;) {
      const auto archived = session->query("SELECT last_archived_wal FROM pg_stat_archiver", {}, reason);
      if (!archived) return std::nullopt;
      if (!archived->empty() && !archived->front().empty() && archived->front().front() >= segment) {
        return end;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        reason = "WAL segment " + segment + " was not archived within " +
                 std::to_string(kArchiveWait.count()) + " s (see the primary's log in " + layout.logs() + ")";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The primary is down: the newest archived file tells.
  std::optional<std::int64_t> newest;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(layout.archive(), error)) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::int64_t at =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    newest = std::max(newest.value_or(at), at);
  }
  if (!newest) reason = "the WAL archive of cluster " + key.second + " is empty";
  return newest;
}

msgs::ClusterResponse LocalEngine::restore(const msgs::RestoreClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  const Key key{header.Namespace, header.Name};
  BackupRecord chosen;
  int primaryPort = 0;
  bool archive = false;
  {
    std::lock_guard lock(mutex_);
    Cluster* cluster = find(key);
    if (!cluster) return refusal("cluster " + header.Name + " not found in namespace " + header.Namespace);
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
    primaryPort = cluster->nodes.front().port;
    archive = cluster->resource.Spec.Database.Spec.EnableArchiveMode == "Yes";
  }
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
    const auto end = archiveEnd(key, primaryPort, reason);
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
  const std::string& state = cluster->resource.Status.State.value;
  if (cluster->busy || state != "running") {
    return refusal("cluster " + header.Name + " is " + state + ": restore it when it is running");
  }
  if (cluster->backingUp)
    return refusal("a backup of cluster " + header.Name + " is running: restore after it");
  if (stopping_) return refusal("the sandbox is stopping");
  const kvr::v1::VexaClusterStatus before = cluster->resource.Status;
  cluster->busy = true;
  cluster->lastFailure.clear();
  cluster->resource.Status =
      status("restoring", "from backup " + chosen.Id + (target.empty() ? "" : " to " + target));
  if (auto failure = persistLocked()) {
    cluster->busy = false;
    cluster->resource.Status = before;
    return refusal("cluster " + header.Name +
                   " was not restored: the change could not be stored: " + *failure);
  }
  launch([this, key, chosen, target] { runRestore(key, chosen, target); });
  std::string line = "Restoring cluster " + header.Name + " from backup " + chosen.Id;
  if (!target.empty()) line += " to " + target;
  return ok({line});
}

std::optional<std::string> LocalEngine::recover(const Key& key, const Node& primary,
                                                const std::string& targetTime) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.node(primary.index);
  // Replay stays on the backup's own timeline, then the promotion starts a new one, so that WAL written from
  // here on never takes the names of segments archived before.
  std::string settings = "restore_command = " + configValue("cp " + layout.archive() + "/%f %p") + "\n";
  settings += "recovery_target_timeline = 'current'\n";
  settings += targetTime.empty() ? std::string("recovery_target = 'immediate'\n")
                                 : "recovery_target_time = " + configValue(targetTime) + "\n";
  settings += "recovery_target_action = 'promote'\n";
  // In a file of its own, removed after the promotion: standbys copied later must not stop at the target.
  if (auto failure = writePrivateFile(dir + "/" + kRecoverySettings, settings, commands_.runAs()))
    return failure;
  if (auto failure = appendToFile(dir + "/postgresql.conf",
                                  "include_if_exists = '" + std::string(kRecoverySettings) + "'\n")) {
    return failure;
  }
  if (auto failure = writePrivateFile(dir + "/recovery.signal", "", commands_.runAs())) return failure;
  ChildResult started = commands_.start(dir, layout.log(primary.index));
  if (!started.ok()) {
    return "starting the primary from the backup: " + started.describe() + " (see " +
           layout.log(primary.index) + ")";
  }
  for (;;) {
    std::string reason;
    const auto rows = queries_.query(primary.port, "SELECT pg_is_in_recovery()", reason);
    if (rows && !rows->empty() && !rows->front().empty() && rows->front().front() == "f") break;
    if (!commands_.running(dir)) {
      return "replaying the backup's WAL ended before the primary was promoted (see " +
             layout.log(primary.index) + ")";
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::string("the sandbox is stopping");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::unlink((dir + "/" + kRecoverySettings).c_str());
  return std::nullopt;
}

void LocalEngine::runRestore(Key key, BackupRecord backup, std::string targetTime) {
  kvr::v1::VexaDatabaseSpec spec;
  std::vector<Node> nodes;
  std::optional<LocalMonitoring> monitoring;
  {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    spec = cluster.resource.Spec.Database.Spec;
    nodes = cluster.nodes;
    monitoring = cluster.monitoring;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string primaryDir = layout.node(nodes[0].index);
  const std::string aside = primaryDir + ".before-restore";
  const std::string backupDir = layout.backups() + "/" + backup.Id;
  const bool archive = spec.EnableArchiveMode == "Yes";
  stopNodes(key, nodes);
  std::optional<std::string> failure = removeTree(aside);
  if (!failure) {
    std::error_code error;
    std::filesystem::rename(primaryDir, aside, error);
    if (error) failure = "moving the primary's data aside: " + error.message();
  }
  auto attempt = [&]() -> std::optional<std::string> {
    if (backup.Method == "krel") {
      if (auto problem = backupStore_.unpackBaseBackup(backupDir, primaryDir)) return problem;
      if (auto problem = configure(key, nodes[0], archive)) return problem;
      if (auto problem = recover(key, nodes[0], targetTime)) return problem;
    } else {
      ChildResult made = commands_.initdb(primaryDir, std::string(kSuperuser), spec.LocaleParameter,
                                          splitOptions(spec.InitdbOpts));
      if (!made.ok()) return "initdb: " + made.describe();
      if (auto problem = freshArchive(layout, commands_.runAs())) return problem;
      if (auto problem = configure(key, nodes[0], archive)) return problem;
      ChildResult started = commands_.start(primaryDir, layout.log(nodes[0].index));
      if (!started.ok()) {
        return "starting the primary: " + started.describe() + " (see " + layout.log(nodes[0].index) + ")";
      }
      if (auto problem = backupStore_.loadDump(backupDir, nodes[0].port)) return problem;
    }
    // A backup of a highly available cluster would have every commit wait for standbys that are rebuilt only
    // later; they are required again once they stream.
    if (auto problem = FailoverSteps(commands_, queries_).allowAsynchronous(nodes[0].port)) return problem;
    // The roles as the manifest has them, whatever the backup held.
    return setUpRoles(key, nodes[0], spec, monitoring);
  };
  if (!failure) failure = attempt();
  if (failure) {
    // The data from before the restore comes back.
    stopNodes(key, {nodes[0]});
    if (std::filesystem::exists(aside)) {
      removeTree(primaryDir);
      std::error_code error;
      std::filesystem::rename(aside, primaryDir, error);
    }
    ChildResult started = commands_.start(primaryDir, layout.log(nodes[0].index));
    if (!started.ok()) log("starting the primary again after a failed restore: " + started.describe());
  } else {
    removeTree(aside);
  }
  // The standbys follow whichever primary now runs.
  const std::vector<Node> standbys(nodes.begin() + 1, nodes.end());
  std::optional<std::string> standbyFailure;
  for (const Node& standby : standbys) {
    standbyFailure = makeStandby(key, nodes[0], standby, spec.ReplUser);
    if (standbyFailure) break;
  }
  if (!standbyFailure) standbyFailure = waitStreaming(key, nodes[0], standbys);
  if (!standbyFailure && highlyAvailable(spec)) standbyFailure = requireSynchronous(key, nodes[0].port);
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  cluster.busy = false;
  cluster.resource.Status = status("running", "");
  const std::string what =
      "restoring from backup " + backup.Id + (targetTime.empty() ? "" : " to " + targetTime);
  if (failure) {
    cluster.lastFailure = what + " failed, the data from before is back: " + *failure;
  } else if (standbyFailure) {
    cluster.lastFailure = what + ": rebuilding the standbys failed: " + *standbyFailure;
  }
  if (!cluster.lastFailure.empty())
    log("cluster " + key.second + " in " + key.first + ": " + cluster.lastFailure);
  if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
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
    if (auto reason = unreadable(database.FromBackupFile, "backup file")) return *reason;
    seed.outsideFiles.push_back(database.FromBackupFile);
  } else if (database.UsePgRestore) {
    const std::string& dir = database.RestoreDir;
    if (dir.empty())
      return std::string(
          "usePgRestore needs the manifest's restoreDir: a pg_dump archive or a "
          "directory of them");
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file(error) && !unreadable(path, "") && startsWithDumpMagic(path)) {
          seed.outsideFiles.push_back(path);
        }
      }
      std::sort(seed.outsideFiles.begin(), seed.outsideFiles.end());
      if (seed.outsideFiles.empty()) return "restoreDir " + dir + " holds no pg_dump archive (custom format)";
    } else {
      if (auto reason = unreadable(dir, "restoreDir")) return *reason;
      if (!startsWithDumpMagic(dir)) return "restoreDir " + dir + " is not a pg_dump archive (custom format)";
      seed.outsideFiles.push_back(dir);
    }
  }
  return seed;
}

std::variant<std::optional<LocalBackupSchedule>, std::string> LocalEngine::scheduleOf(
    const msgs::CreateClusterRequest& request) {
  const kvr::v1::VexaBackupSpec& backup = request.Spec.Backup;
  if (!backup.Enabled || backup.Schedule.empty()) return std::optional<LocalBackupSchedule>{};
  std::string reason;
  const auto cron = CronSchedule::parse(backup.Schedule, reason);
  if (!cron) return "backup " + reason;
  const auto next = cron->next(std::time(nullptr));
  if (!next) return "backup schedule '" + backup.Schedule + "' names no minute within five years";
  return std::optional<LocalBackupSchedule>{
      LocalBackupSchedule{backup.Schedule, "krel", manifestKeep(backup.NumBackupsToKeep), *next}};
}

std::optional<std::string> LocalEngine::plant(const Key& key, const Node& primary, bool reuseData,
                                              const Seed& seed, const kvr::v1::VexaDatabaseSpec& spec) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.node(primary.index);
  const bool archive = spec.EnableArchiveMode == "Yes";
  const auto& owner = commands_.runAs();
  // Files named by the request are copied in by the sandbox first: the servers' tools read only the
  // cluster's own copies, never a path that a request chose.
  const std::string incoming = layout.root() + "/incoming";
  std::string foreignTar;
  std::vector<std::string> archives;
  for (std::size_t i = 0; i < seed.outsideFiles.size(); ++i) {
    if (auto failure = makePrivateDirectory(incoming, owner)) return failure;
    const std::string copy = incoming + "/" + std::to_string(i + 1);
    BackupFileKind kind{};
    if (auto failure = BackupStore::takeInFile(seed.outsideFiles[i], copy, owner, kind)) return failure;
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
    if (auto failure = foreignTar.empty() ? backupStore_.unpackBaseBackup(seed.backupDir, dir)
                                          : backupStore_.unpackTar(foreignTar, dir)) {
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
        ::unlink((dir + "/" + stale).c_str());
      }
    }
    if (auto failure = configure(key, primary, archive)) return finish(failure);
    return finish(recover(key, primary, ""));
  }
  if (!reuseData) {
    ChildResult made =
        commands_.initdb(dir, std::string(kSuperuser), spec.LocaleParameter, splitOptions(spec.InitdbOpts));
    if (!made.ok()) return finish("initdb: " + made.describe());
    if (auto failure = freshArchive(layout, owner)) return finish(failure);
  }
  // Kept data gets this creation's port and settings too: the later lines of the file win.
  if (auto failure = configure(key, primary, archive)) return finish(failure);
  ChildResult started = commands_.start(dir, layout.log(primary.index));
  if (!started.ok()) {
    return finish("starting the primary: " + started.describe() + " (see " + layout.log(primary.index) + ")");
  }
  if (seed.method == "pgdump") return finish(backupStore_.loadDump(seed.backupDir, primary.port));
  if (!archives.empty()) {
    // The manifest's user and database first: the archives load into them.
    if (auto failure = setUpRoles(key, primary, spec, std::nullopt)) return finish(failure);
    const std::string database = spec.Name.empty() ? "postgres" : spec.Name;
    const std::string role = spec.User.empty() ? std::string(kSuperuser) : spec.User;
    for (const std::string& file : archives) {
      if (auto failure = backupStore_.loadForeignArchive(file, primary.port, database, role))
        return finish(failure);
    }
  }
  return finish(std::nullopt);
}

void LocalEngine::settleCutShortBackups(const Key& key, Cluster& cluster) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  for (BackupRecord& entry : cluster.backups) {
    if (entry.State != "running") continue;
    entry.State = "failed";
    entry.Message = "the sandbox stopped while the backup ran";
    removeTree(layout.backups() + "/" + entry.Id);
  }
  if (cluster.resource.Status.State.value != "restoring") return;
  const std::string primaryDir = layout.node(cluster.nodes.front().index);
  const std::string aside = primaryDir + ".before-restore";
  stopNodes(key, cluster.nodes);
  if (std::filesystem::exists(aside)) {
    removeTree(primaryDir);
    std::error_code error;
    std::filesystem::rename(aside, primaryDir, error);
    if (error)
      log("cluster " + key.second + " in " + key.first + ": putting its data back: " + error.message());
  }
  cluster.resource.Status = status("running", "");
  cluster.lastFailure =
      "the sandbox stopped while the cluster was being restored; the data from before is back";
  log("cluster " + key.second + " in " + key.first + ": " + cluster.lastFailure);
}

void LocalEngine::runSchedules() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::time_t now = std::time(nullptr);
    bool changed = false;
    for (auto& [key, cluster] : clusters_) {
      if (!cluster.schedule || cluster.schedule->NextAt > now) continue;
      // A cluster that is busy now is backed up at the next look.
      if (cluster.busy || cluster.backingUp || cluster.resource.Status.State.value != "running") continue;
      LocalBackupSchedule& schedule = *cluster.schedule;
      BackupRecord record;
      record.Id = nextBackupId();
      record.Method = schedule.Method;
      record.State = "running";
      record.StartedAt = now;
      cluster.backups.push_back(record);
      cluster.backingUp = true;
      const std::int64_t keep = schedule.Keep;
      launch([this, key = key, record, keep] { runBackup(key, record, keep); });
      // Slots missed while the sandbox was down run once, here; the next one comes after now.
      std::string reason;
      const auto cron = CronSchedule::parse(schedule.Cron, reason);
      const auto next = cron ? cron->next(now) : std::nullopt;
      if (next) {
        schedule.NextAt = *next;
      } else {
        log("cluster " + key.second + " in " + key.first + ": schedule '" + schedule.Cron +
            "' ends: " + reason);
        cluster.schedule.reset();
      }
      changed = true;
    }
    if (changed) {
      if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
    }
    wake_.wait_for(lock, kScheduleTick);
  }
}

}  // namespace vexa::sandbox
