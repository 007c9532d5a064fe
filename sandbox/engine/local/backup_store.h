#pragma once

// Backups of one cluster on disk, under its backups/ directory, one directory each:
//
//   ID/base.tar.lz4, ID/pg_wal.tar, ID/backup_manifest
//                                                    a physical base backup (method krel), verified when made
//                                                    and before a restore; older ones hold a plain base.tar
//   ID/roles.sql, ID/dbN.dump, ID/databases          a logical dump (method pgdump): the roles, then one
//   custom
//                                                    archive per database, named by number (databases lists
//                                                    the names in that order)
//   ID/backup.json                                   the record, written once the backup is whole
//
// The tools run as the servers' user over the private socket directory, as the superuser.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/schema.h"
#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_queries.h"

namespace vexa::sandbox {

struct BackupRecord {
  std::string Id;
  std::string Method;           // krel or pgdump
  std::string State;            // running, completed or failed
  std::string Message;          // why it failed
  std::int64_t StartedAt = 0;   // Unix seconds
  std::int64_t FinishedAt = 0;  // Unix milliseconds, 0 while running
  std::int64_t Milliseconds = 0;
  std::int64_t Bytes = 0;
  std::int64_t ConsistentAt = 0;  // Unix milliseconds from which a base backup can be replayed forward

  static const codec::RecordInfo& schema();
};

// What a backup file handed in from outside holds, told by its first bytes.
enum class BackupFileKind { BaseBackupTar, DumpArchive };

class BackupStore {
 public:
  BackupStore(const PgCommands& commands, const PgQueries& queries, std::string socketDir,
              std::string superuser);

  // A physical base backup of the server on `port` into `dir` (made here), LZ4-compressed, with the WAL it
  // needs, verified (verifyBaseBackup); the reason when it fails.
  // `copiedAt` is when the copy was whole (Unix milliseconds): the earliest moment it can be replayed to.
  std::optional<std::string> makeBaseBackup(const std::string& dir, int port, std::int64_t& copiedAt) const;
  // Checks a base backup in `dir` as pg_verifybackup would, without unpacking it: every file against the
  // manifest's checksums as the tar streams, and the WAL by pg_waldump over the ranges the manifest names.
  std::optional<std::string> verifyBaseBackup(const std::string& dir) const;
  // A logical dump of every database and of the roles into `dir`; the reason when it fails.
  std::optional<std::string> makeDump(const std::string& dir, int port) const;

  // Unpacks a base backup (base.tar.lz4 or base.tar and, when there, pg_wal.tar) into a new data directory of
  // mode 0700.
  std::optional<std::string> unpackBaseBackup(const std::string& backupDir, const std::string& dataDir) const;
  // Unpacks a single tar (a base backup from elsewhere) into a new data directory of mode 0700.
  std::optional<std::string> unpackTar(const std::string& file, const std::string& dataDir) const;
  // Loads the roles and every database of a dump directory into the server on `port`.
  std::optional<std::string> loadDump(const std::string& backupDir, int port) const;
  // Loads one custom-format archive of ours, with --create: its database is made from it (the postgres
  // database, which exists, is loaded into).
  std::optional<std::string> loadArchive(const std::string& file, int port) const;
  // Loads an archive from elsewhere into `database`, connected as `role` (never the superuser), who then owns
  // what it holds: its owners and grants name roles that this cluster does not have.
  std::optional<std::string> loadForeignArchive(const std::string& file, int port,
                                                const std::string& database, const std::string& role) const;

  // The record of a finished backup, written last into its directory.
  static std::optional<std::string> writeRecord(const std::string& dir, const BackupRecord& record,
                                                const std::optional<RunAs>& owner);
  // The completed backups recorded under a backups/ directory, oldest first.
  static std::vector<BackupRecord> recorded(const std::string& backupsDir);
  // The total size of the files under `dir`.
  static std::int64_t sizeOf(const std::string& dir);
  // Where the check of a base backup's WAL unpacks it, beside the backup's directory.
  static std::string walScratch(const std::string& dir) { return dir + ".wal-check"; }

  // Copies a regular file named by a request, opened with `reader`'s rights and no link followed at its
  // name, into `copy` (mode 0600, owned by `owner`), so that the servers' tools read only files of the
  // cluster's own; tells what the file holds, or the reason it cannot be used.
  static std::optional<std::string> takeInFile(const std::optional<RunAs>& reader, const std::string& path,
                                               const std::string& copy, const std::optional<RunAs>& owner,
                                               BackupFileKind& kind);

 private:
  std::vector<std::string> connection(int port) const;
  ChildResult tar(std::vector<std::string> args) const;

  const PgCommands& commands_;
  const PgQueries& queries_;
  std::string socketDir_;
  std::string superuser_;
};

// Now, in Unix milliseconds.
std::int64_t unixMilliseconds();

// The ids of completed backups to remove so that `keep` completed ones stay (at least one, the newest: the
// last good backup is never removed); running and failed ones are left alone. Oldest first.
std::vector<std::string> backupsToPrune(const std::vector<BackupRecord>& backups, std::int64_t keep);

}  // namespace vexa::sandbox
