#pragma once

// The engine's side of WAL archiving: the archive program the servers run (vexa-wal, copied into the data
// directory where the servers' users cannot change it), the commands that name it, the archiver's health as
// show tells it, and the window a point-in-time restore can reach.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sandbox/engine/local/backup_store.h"

namespace vexa::sandbox {

// DATA/bin/vexa-wal: the copy the servers run.
std::string walProgramPath(const std::string& dataDir);

// Copies `source` (empty: vexa-wal beside the running program, else PREFIX/libexec/vexactl/vexa-wal) to
// walProgramPath, in a directory of mode 0755 owned by the sandbox's user, mode 0755 and owned by that user
// too; the reason when it fails.
std::optional<std::string> installWalProgram(const std::string& dataDir, std::string source = {});

// The archive_command and restore_command: our own paths, shell-quoted, and %p/%f; nothing from a request.
std::string archiveCommand(const std::string& program, const std::string& archiveDir);
std::string restoreCommand(const std::string& program, const std::string& archiveDir);

// A server made by an older sandbox archives with another command: when the last archive_command of its
// postgresql.conf is not `wanted`, `wanted` is appended (later lines win). `changed` tells whether it was.
std::optional<std::string> refreshArchiveCommand(const std::string& configFile, const std::string& wanted,
                                                 bool& changed);

// What pg_stat_archiver tells, as the query below returns it.
struct ArchiverHealth {
  std::int64_t archivedCount = 0;
  std::string lastArchivedWal;
  std::string lastArchivedAt;  // UTC, empty when none
  std::int64_t failedCount = 0;
  std::string lastFailedWal;
  std::string lastFailedAt;
  bool failing = false;  // the last failure is newer than the last success
};
extern const char* const kArchiverQuery;
std::optional<ArchiverHealth> archiverHealth(const std::vector<std::string>& row);
// The line show adds ("WAL archive: ..."), and when failing the reason the cluster is degraded.
std::string describeArchiver(const ArchiverHealth& health);

// The names in the archive (temporary files of the archive program left out); empty when it cannot be read.
std::set<std::string> archivedNames(const std::string& archiveDir);
// Removes what was archived after `before` was taken: a failed restore leaves the archive as it was.
void removeArchivedSince(const std::string& archiveDir, const std::set<std::string>& before);
// Where a restore that starts a new system (a logical dump) sets the archive aside until it has worked.
std::string archiveBeforeRestore(const std::string& archiveDir);
// After a failed restore: the archive set aside comes back, or (kept in place) what the attempt archived
// since `archived` was taken goes; the reason when it cannot.
std::optional<std::string> putArchiveBack(const std::string& archiveDir,
                                          const std::set<std::string>& archived);
// After a restore that worked: the archive set aside stays, under a name of its own (ARCHIVE-before-MS).
void keepArchiveBefore(const std::string& archiveDir);
// When the newest archived file reached the archive (Unix milliseconds); nullopt when there is none.
std::optional<std::int64_t> newestArchived(const std::string& archiveDir);

// The timeline the cluster ran on at `moment` (Unix milliseconds): the newest whose history file was archived
// by then (a server archives it as it is promoted); nullopt when none was, the first timeline.
std::optional<int> timelineAt(const std::string& archiveDir, std::int64_t moment);

// The earliest moment a point-in-time restore reaches: the end of the oldest completed base backup (krel).
std::optional<std::int64_t> earliestRecoverable(const std::vector<BackupRecord>& backups);

}  // namespace vexa::sandbox
