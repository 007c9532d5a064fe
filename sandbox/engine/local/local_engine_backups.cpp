// The local engine's backups and backup schedules.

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
#include "sandbox/engine/engine_answers.h"
#include "sandbox/engine/local/backup_id.h"
#include "sandbox/engine/local/cron_schedule.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/engine/local/recovery_target.h"
#include "sandbox/engine/local/wal_archiving.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/failover.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {

using local::kSuperuser;

namespace {

// Takes backups on request or by schedule, lists them and works out to which moments a cluster can
// be restored. A backup, asked for or scheduled, is first recorded as running, the cluster enters
// the backing-up phase, and a posted job does the work, prunes old backups and sets the cluster
// running again. Clusters, their records and schedules are shared under one mutex, which is
// released for slow work such as copying files or asking a server; a cluster must be looked up
// again after that. Records left running by a stop are settled as failed, and an unfinished
// restore is undone.
constexpr auto kArchiveWait = std::chrono::seconds(60);
// The longest pause between two looks at the schedules, so a due backup may start up to about this
// much later than its minute.
constexpr auto kScheduleTick = std::chrono::seconds(20);

// Divides by 1024 until the value is below it or TiB is reached, so larger sizes stay in TiB.
// Bytes are shown without a fraction: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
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

// Rounds to a tenth of a second: 1234 ms gives "1.2 s".
std::string seconds(std::int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
  return text;
}

// The manifest's count of backups to keep, carried as text; 0 when absent or not a count.
std::int64_t manifestKeep(const std::string& text) {
  // At most six digits are taken, up to 999999, so the conversion below can't overflow or throw.
  // Text such as "-3" or "7 " gives 0, which means that nothing is pruned.
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(text);
}

// Why a file named by a request cannot be a backup source, or nullopt: it must open for reading (as the
// sandbox) and be a regular file.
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

// The counter goes up with each call, so two backups within one second still get different
// arguments. Call it with the mutex held, since the counter is shared.
std::string LocalEngine::nextBackupId() { return makeBackupId(std::time(nullptr), ++backupCounter_); }

// Either stores a schedule or starts one backup, and returns without waiting for it. The answer
// "started" says only that the job was posted; its outcome appears later in the cluster's record.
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
  std::unique_lock lock(mutex_);
  Cluster* cluster = find(key);
  if (!cluster) return refusal("cluster " + header.Name + " not found in namespace " + header.Namespace);
  // A count in the request wins over the manifest's. With neither, it is 0 and all backups are
  // kept.
  const std::int64_t keep = request.NumBackupsToKeep > 0
                                ? request.NumBackupsToKeep
                                : manifestKeep(cluster->resource.Spec.Backup.Spec.NumBackupsToKeep);
  // A request with a schedule replaces the cluster's earlier one and runs no backup now.
  if (!request.Schedule.empty()) {
    std::string reason;
    const auto cron = CronSchedule::parse(request.Schedule, reason);
    if (!cron) return refusal(reason);
    const auto next = cron->next(std::time(nullptr));
    if (!next) return refusal("schedule '" + request.Schedule + "' names no minute within five years");
    const std::optional<LocalBackupSchedule> before = cluster->schedule;
    cluster->schedule = LocalBackupSchedule{request.Schedule, method, keep, *next};
    // The schedule counts only once it is stored; otherwise the earlier one, or none, is put back,
    // so memory and stored state agree.
    if (auto failure = persistLocked()) {
      cluster->schedule = before;
      return refusal("the schedule of cluster " + header.Name + " was not stored: " + *failure);
    }
    // Wakes the schedule loop, so it looks at the new time without waiting out its tick.
    wake_.notify_all();
    return ok({"Scheduled backups of cluster " + header.Name + " at '" + request.Schedule + "' (method " +
               method + "), keeping " + std::to_string(keep) + ", next run " + localMinute(*next)});
  }
  if (auto refused = admit(*cluster, Operation::Backup, header.Name)) return refusal(*refused);
  const Node primary = cluster->topology.primary();
  // The primary is checked without the lock, so that a slow server doesn't hold up requests for
  // other clusters.
  lock.unlock();
  if (auto refused = primaryRefusal(key, primary)) return refusal(*refused);
  lock.lock();
  // While the lock was free the cluster may have been deleted or become busy, so the old pointer
  // can't be used and admission is asked again.
  cluster = find(key);
  if (!cluster) return refusal("cluster " + header.Name + " not found in namespace " + header.Namespace);
  if (auto refused = admit(*cluster, Operation::Backup, header.Name)) return refusal(*refused);
  BackupRecord record;
  record.Id = nextBackupId();
  record.Method = method;
  record.State = "running";
  record.StartedAt = std::time(nullptr);
  // The running record is stored before the work begins. If the sandbox stops midway,
  // settleCutShortBackups finds it and clears up its directory.
  cluster->backups.push_back(record);
  enter(key, *cluster, Phase::BackingUp, "backup " + record.Id + " (method " + method + ")");
  if (auto failure = persistLocked()) {
    // Nothing has been posted yet, so removing the record and leaving the phase undoes the start
    // completely.
    cluster->backups.pop_back();
    enter(key, *cluster, Phase::Running);
    return refusal("the backup of cluster " + header.Name +
                   " was not started: the change could not be stored: " + *failure);
  }
  // The job gets copies of the key and the record, because references into the cluster may not
  // outlive the lock.
  post(key, [this, key, record, keep] { runBackup(key, record, keep); });
  return ok({"Backup " + record.Id + " of cluster " + header.Name + " started (method " + method + ")"});
}

// Does the work of one backup on its own copy of the record and writes that copy back at the end.
// The backing-up phase, entered before the job was posted, stays until then.
void LocalEngine::runBackup(Key key, BackupRecord record, std::int64_t keep) {
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    port = find(key)->topology.primary().port;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.backups() + "/" + record.Id;
  const auto began = std::chrono::steady_clock::now();
  const auto tools = toolsOf(key);
  std::optional<std::string> failure = makePrivateDirectory(layout.backups(), tools->user());
  if (!failure) {
    // Only a base backup gets a moment of consistency, from which a restore to a point in time can
    // start; a logical dump has none.
    failure = record.Method == "krel" ? tools->backups.makeBaseBackup(dir, port, record.ConsistentAt)
                                      : tools->backups.makeDump(dir, port);
  }
  // Measured with the steady clock, so a change of the system time during the backup doesn't
  // distort the duration.
  record.Milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  record.FinishedAt = unixMilliseconds();
  record.Bytes = BackupStore::sizeOf(dir);
  // Set before the record is written, because the file beside the backup has to say completed. If
  // that write fails, the whole backup counts as failed.
  record.State = "completed";
  if (!failure) failure = BackupStore::writeRecord(dir, record, tools->user());
  if (failure) {
    record.State = "failed";
    record.Message = *failure;
    record.Bytes = 0;
    // A failed backup leaves no files, only its record with the reason.
    removeTree(dir);
    log("backup " + record.Id + " of cluster " + key.second + " in " + key.first + " failed: " + *failure);
  }
  std::vector<std::string> pruned;
  // Old backups are pruned only after a successful one, so a run of failures can't use up the good
  // ones.
  if (!failure && keep > 0) {
    std::lock_guard lock(mutex_);
    // The shared list still has this backup as running. The choice is made on a copy in which it
    // is completed, so it counts towards the number to keep.
    std::vector<BackupRecord> after = find(key)->backups;
    for (BackupRecord& entry : after) {
      if (entry.Id == record.Id) entry = record;
    }
    pruned = backupsToPrune(after, keep);
  }
  // Pruned outside the lock: removing a base backup takes a while. The cluster stays backing up meanwhile,
  // and the backup is told completed only with the cluster running again, so that a client that sees it
  // completed may start the next one at once.
  std::vector<std::string> gone;
  for (const std::string& id : pruned) {
    if (auto unremoved = removeTree(layout.backups() + "/" + id)) {
      log("pruning backup " + id + ": " + *unremoved);
    } else {
      // Only backups whose files are really gone leave the list; one that couldn't be removed
      // stays visible.
      gone.push_back(id);
    }
  }
  // The finished record, the pruned list and the running phase change under one lock, so no reader
  // sees one without the others.
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  for (BackupRecord& entry : cluster.backups) {
    if (entry.Id == record.Id) entry = record;
  }
  std::erase_if(cluster.backups, [&](const BackupRecord& entry) {
    return std::find(gone.begin(), gone.end(), entry.Id) != gone.end();
  });
  enter(key, cluster, Phase::Running);
  persistOrLog();
}

msgs::ClusterResponse LocalEngine::showBackups(const msgs::RequestHeader& request) {
  std::unique_lock lock(mutex_);
  Cluster* cluster = find({request.Namespace, request.Name});
  if (!cluster) return refusal("cluster " + request.Name + " not found in namespace " + request.Namespace);
  // A cluster that has a schedule but no backup yet still gets a listing, which shows its next
  // run.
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
  // Without archive mode there is no WAL to replay, so no window is shown.
  if (cluster->resource.Spec.Database.Spec.EnableArchiveMode != "Yes") return ok(std::move(lines));
  const auto earliest = earliestRecoverable(cluster->backups);
  const int port = cluster->topology.primary().port;
  const Key key{request.Namespace, request.Name};
  // The earliest moment and the port were copied out first; the cluster pointer isn't used once
  // the lock is released.
  lock.unlock();
  // Asked without the lock, like the servers in show.
  if (earliest) lines.push_back(recoverableWindow(key, *earliest, port));
  return ok(std::move(lines));
}

// Tells the window's end from the primary if it answers and archives, else from the newest file in
// the archive. It asks a server, so it is called without the lock.
std::string LocalEngine::recoverableWindow(const Key& key, std::int64_t earliest, int primaryPort) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  auto moment = [](std::int64_t milliseconds) {
    // Backup times are in milliseconds and recovery targets in microseconds, hence the factor of
    // 1000.
    return formatRecoveryTarget(Microseconds(std::chrono::microseconds(milliseconds * 1000)));
  };
  const std::string from = "recoverable from " + moment(earliest);
  std::string reason;
  const auto row = toolsOf(key)->queries.query(primaryPort, kArchiverQuery, reason);
  // No answer, or anything but one row, leaves the health unknown, which is treated as a primary
  // that is down.
  const auto health = row && row->size() == 1 ? archiverHealth(row->front()) : std::nullopt;
  // A running primary archives its current segment for a restore that asks (archiveEnd): up to that moment.
  if (health && !health->failing) return from + " to now (point-in-time restore, krel backups)";
  const auto newest = newestArchived(layout.archive());
  // Files older than the base backup's end can't carry it forward, so they count as an empty
  // archive here.
  if (!newest || *newest < earliest) return "not recoverable to a point in time: the WAL archive is empty";
  std::string line = from + " to " + moment(*newest) + " (point-in-time restore, krel backups)";
  // Added only when the primary answered and reported failures. With a primary that is down, the
  // archive as it stands is what a restore uses.
  if (health) line += "; archiving is failing, so a restore to a point in time waits for it and is refused";
  return line;
}

// Finds the last moment that a restore can reach, in milliseconds. A running primary is made to
// archive its current segment first, which may take up to kArchiveWait; nothing is returned, with
// the reason set, if that fails.
std::optional<std::int64_t> LocalEngine::archiveEnd(const Key& key, int primaryPort, std::string& reason) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const auto tools = toolsOf(key);
  if (tools->queries.accepts(primaryPort)) {
    // A commit stamped after `end` lets replay know that it has passed any target up to `end`; the switch
    // sends the segment holding it to the archive.
    const std::int64_t end = unixMilliseconds();
    // One session for the mark, the switch and the wait.
    auto session = tools->queries.session(primaryPort, reason);
    // Asking for a transaction id gives the transaction one, so its commit is written to the WAL.
    // A plain SELECT would leave no commit record there.
    if (!session || !session->query("SELECT pg_current_xact_id()", {}, reason)) return std::nullopt;
    const auto switched = session->query("SELECT pg_walfile_name(pg_switch_wal())", {}, reason);
    if (!switched) return std::nullopt;
    // Covers no row, a row without columns and a null value, so the name can be read without a
    // check below.
    if (switched->empty() || switched->front().empty() || !switched->front().front()) {
      reason = "the primary did not name the WAL segment it switched from";
      return std::nullopt;
    }
    const std::string segment = *switched->front().front();
    const auto deadline = std::chrono::steady_clock::now() + kArchiveWait;
    for (;;) {
      const auto archived = session->query("SELECT last_archived_wal FROM pg_stat_archiver", {}, reason);
      if (!archived) return std::nullopt;
      // Segment names have a fixed width in hex, so their text order is their WAL order within a
      // timeline: a name ending in 05 is past one ending in 04. A later segment is enough, because
      // the archiver may have moved on. Before anything is archived the value is null, which
      // compares as smaller, and the wait goes on.
      if (!archived->empty() && !archived->front().empty() && archived->front().front() >= segment) {
        return end;
      }
      // Checked after the query, so a segment that arrives at the last moment still counts.
      if (std::chrono::steady_clock::now() > deadline) {
        reason = "WAL segment " + segment + " was not archived within " +
                 std::to_string(kArchiveWait.count()) + " s (see the primary's log in " + layout.logs() + ")";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The primary is down: the newest archived file tells.
  const std::optional<std::int64_t> newest = newestArchived(layout.archive());
  if (!newest) reason = "the WAL archive of cluster " + key.second + " is empty";
  return newest;
}

// Has three outcomes: a schedule, an empty optional when the request wants none, or a string that
// says why the schedule can't be used. Only the string is an error.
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

// Takes every record still marked running as cut short, so it must not be called while a backup
// job is at work. It also undoes a restore that didn't finish.
void LocalEngine::settleCutShortBackups(const Key& key, Cluster& cluster) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  for (BackupRecord& entry : cluster.backups) {
    if (entry.State != "running") continue;
    entry.State = "failed";
    entry.Message = "the sandbox stopped while the backup ran";
    // With the scratch copy of its WAL that a check cut short leaves beside it.
    const std::string dir = layout.backups() + "/" + entry.Id;
    for (const std::string& path : {dir, BackupStore::walScratch(dir)}) {
      if (auto unremoved = removeTree(path)) log("backup " + entry.Id + ": " + *unremoved);
    }
  }
  // A cut-short backup only read from the cluster, so its data needs no repair and the phase is
  // simply reset.
  if (cluster.phase == Phase::BackingUp) enter(key, cluster, Phase::Running);
  if (cluster.phase != Phase::Restoring) return;
  const std::string primaryDir = layout.node(cluster.topology.primaryId());
  const std::string aside = primaryDir + ".before-restore";
  // The servers are stopped first, because their data directory is about to be removed and
  // replaced.
  stopNodes(key, cluster.topology.nodes());
  EntryType asideType = EntryType::Missing;
  if (auto unseen = entryType(aside, asideType)) log(*unseen);
  // Without a directory set aside there is nothing to go back to, and the data directory is left
  // as it is. Removing it before this check could destroy the only copy.
  if (asideType == EntryType::Directory) {
    if (auto kept = removeData(key, primaryDir)) log(*kept);
    // The primary's directory is cleared before this, since a rename can't replace a directory
    // that has files in it.
    if (auto unmoved = renameInTree(aside, primaryDir))
      log("cluster " + key.second + " in " + key.first + ": putting its data back: " + *unmoved);
  }
  // A logical dump's restore set the archive aside; what a base backup's restore archived is not known here.
  EntryType setAside = EntryType::Missing;
  if (auto unseen = entryType(archiveBeforeRestore(layout.archive()), setAside)) log(*unseen);
  if (setAside == EntryType::Directory) {
    // The empty list stands for the files that the restore archived, which a stop has made
    // unknown.
    if (auto unput = putArchiveBack(layout.archive(), {}))
      log("cluster " + key.second + " in " + key.first + ": " + *unput);
  }
  enter(key, cluster, Phase::Running);
  cluster.lastFailure =
      "the sandbox stopped while the cluster was being restored; the data from before is back";
  log("cluster " + key.second + " in " + key.first + ": " + cluster.lastFailure);
}

// Runs until the engine stops, holding the mutex except while it waits. Due backups are started in
// the same way as requested ones, through a record, a phase and a posted job.
void LocalEngine::runSchedules() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::time_t now = std::time(nullptr);
    bool changed = false;
    for (auto& [key, cluster] : clusters_) {
      if (!cluster.schedule || cluster.schedule->NextAt > now) continue;
      // A cluster that is busy now is backed up at the next look.
      if (admit(cluster, Operation::Backup, key.second)) continue;
      LocalBackupSchedule& schedule = *cluster.schedule;
      BackupRecord record;
      record.Id = nextBackupId();
      record.Method = schedule.Method;
      record.State = "running";
      record.StartedAt = now;
      cluster.backups.push_back(record);
      enter(key, cluster, Phase::BackingUp,
            "backup " + record.Id + " (scheduled, method " + record.Method + ")");
      const std::int64_t keep = schedule.Keep;
      // The job needs the mutex to find the cluster, so it can't get past that point before this
      // round waits and releases it.
      post(key, [this, key = key, record, keep] { runBackup(key, record, keep); });
      // Slots missed while the sandbox was down run once, here; the next one comes after now.
      std::string reason;
      const auto cron = CronSchedule::parse(schedule.Cron, reason);
      // Counting from now drops the missed slots: an hourly schedule due at 02:00 and seen at
      // 05:10 runs once and is next due at 06:00.
      const auto next = cron ? cron->next(now) : std::nullopt;
      if (next) {
        schedule.NextAt = *next;
      } else {
        log("cluster " + key.second + " in " + key.first + ": schedule '" + schedule.Cron +
            "' ends: " + reason);
        // A schedule with no further time is removed, or it would stay due and start a backup at
        // every look.
        cluster.schedule.reset();
      }
      changed = true;
    }
    // One write covers all clusters changed in this round.
    if (changed) {
      if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
    }
    // Releases the mutex while it waits and ends early when notified. A wake-up without cause does
    // no harm, since the due times are compared again.
    wake_.wait_for(lock, kScheduleTick);
  }
}

}  // namespace vexa::sandbox
