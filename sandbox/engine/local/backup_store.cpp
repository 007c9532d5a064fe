#include "sandbox/engine/local/backup_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/codec/json.h"
#include "platform/system/files.h"
#include "sandbox/engine/local/backup_id.h"
#include "sandbox/engine/local/backup_verify.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"
#include "sandbox/pg/user_files.h"

namespace vexa::sandbox {
namespace {

constexpr const char* kRecordFile = "backup.json";

// Far above any record the engine writes.
constexpr std::size_t kRecordLimit = 1 << 20;

// The base tar of a backup directory: base.tar.lz4, or base.tar in one made before compression.
std::string baseTar(const std::string& dir) {
  const std::string compressed = dir + "/base.tar.lz4";
  return isRegularFile(compressed) ? compressed : dir + "/base.tar";
}

constexpr std::chrono::hours kTarTimeLimit{1};

// What a tree unpacked from a tar may hold: directories and regular files of one name each, nothing that
// opens elsewhere (a link), blocks whoever opens it (a FIFO named PG_VERSION held pg_ctl for ever) or is a
// device. Checked on the disk, after unpacking, rather than by reading the tar: what is there is what the
// server will open, whatever tar dialect (pax, GNU long names) the file used. find runs as the servers' user,
// who owns the tree, so no link in it is ever followed with the sandbox's rights; it also gives every
// directory 0700 and every file 0600, as PostgreSQL requires (a directory is opened up before find enters
// it). GNU tar, unprivileged, cannot make devices at all and fails naming the member.
std::optional<std::string> checkUnpacked(const std::string& dir, const std::optional<RunAs>& runAs,
                                         const std::string& what) {
  std::vector<std::string> argv{"/usr/bin/find", dir};
  for (const char* word : {"(", "-type", "d", "-exec", "/bin/chmod", "0700", "{}", ";", ")", "-o"}) {
    argv.emplace_back(word);
  }
  for (const char* word :
       {"(", "-type", "f", "-links", "1", "-exec", "/bin/chmod", "0600", "{}", "+", ")", "-o"}) {
    argv.emplace_back(word);
  }
  // Whatever is left is named, one line each: its type letter and its path in the tree.
  argv.insert(argv.end(), {"-printf", "%y %P\n"});
  ChildResult found = runChild({.argv = std::move(argv),
                                .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                                .runAs = runAs,
                                .workingDirectory = {},
                                .timeLimit = kTarTimeLimit});
  static const std::pair<char, const char*> kKinds[] = {
      {'f', "a hard link"},
      {'l', "a symbolic link"},
      {'p', "a FIFO"},
      {'c', "a character device"},
      {'b', "a block device"},
      {'s', "a socket"},
      {'U', "a file of an unknown type"},
  };
  std::istringstream lines(found.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[1] != ' ') continue;
    for (const auto& [letter, kind] : kKinds) {
      if (line[0] == letter) {
        return what + " holds " + kind + " (" + line.substr(2) +
               "), which the local engine does not take: only directories and regular files";
      }
    }
  }
  if (!found.ok()) return "checking what " + what + " holds: " + found.describe();
  return std::nullopt;
}

// --dbname takes a connection string when the name holds '=' or starts like a URI: a database name from a
// user always goes in as a quoted keyword value.
std::string dbnameArgument(const std::string& name) { return "--dbname=dbname=" + conninfoValue(name); }

}  // namespace

const codec::RecordInfo& BackupRecord::schema() {
  static const codec::RecordInfo info{"BackupRecord",
                                      {
                                          codec::field<&BackupRecord::Id>("Id"),
                                          codec::field<&BackupRecord::Method>("Method"),
                                          codec::field<&BackupRecord::State>("State"),
                                          codec::field<&BackupRecord::Message>("Message"),
                                          codec::field<&BackupRecord::StartedAt>("StartedAt"),
                                          codec::field<&BackupRecord::FinishedAt>("FinishedAt"),
                                          codec::field<&BackupRecord::Milliseconds>("Milliseconds"),
                                          codec::field<&BackupRecord::Bytes>("Bytes"),
                                          codec::field<&BackupRecord::ConsistentAt>("ConsistentAt"),
                                      }};
  return info;
}

BackupStore::BackupStore(const PgCommands& commands, const PgQueries& queries, std::string socketDir,
                         std::string superuser)
    : commands_(commands),
      queries_(queries),
      socketDir_(std::move(socketDir)),
      superuser_(std::move(superuser)) {}

std::vector<std::string> BackupStore::connection(int port) const {
  return {"--host=" + socketDir_, "--port=" + std::to_string(port), "--username=" + superuser_,
          "--no-password"};
}

ChildResult BackupStore::tar(std::vector<std::string> args) const {
  args.insert(args.begin(), "/bin/tar");
  return runChild({.argv = std::move(args),
                   .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                   .runAs = commands_.runAs(),
                   .workingDirectory = {},
                   .timeLimit = kTarTimeLimit});
}

std::int64_t unixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> BackupStore::makeBaseBackup(const std::string& dir, int port,
                                                       std::int64_t& copiedAt) const {
  if (auto failure = makePrivateDirectory(dir, commands_.runAs())) return failure;
  // LZ4 on the client side: the fastest of the compressions measured, at a sixth of the size; the WAL tar
  // stays as it is (PostgreSQL 15 compresses it only with gzip).
  std::vector<std::string> argv{"pg_basebackup",
                                "--pgdata=" + dir,
                                "--format=tar",
                                "--compress=client-lz4",
                                "--wal-method=stream",
                                "--checkpoint=fast",
                                "--manifest-checksums=CRC32C"};
  const std::vector<std::string> connect = connection(port);
  argv.insert(argv.end(), connect.begin(), connect.end());
  ChildResult copied = commands_.run(std::move(argv));
  if (!copied.ok()) return "pg_basebackup: " + copied.describe();
  copiedAt = unixMilliseconds();
  return verifyBaseBackup(dir);
}

std::optional<std::string> BackupStore::verifyBaseBackup(const std::string& dir) const {
  // The files against the manifest's checksums as the tar streams; then the WAL it names, replayed by
  // pg_waldump from a scratch copy of the WAL tar alone (tens of megabytes, not the whole backup).
  TarVerification found;
  if (auto failure = verifyBaseTar(baseTar(dir), dir + "/backup_manifest", found)) {
    return "the backup does not match its manifest: " + *failure;
  }
  if (!isRegularFile(dir + "/pg_wal.tar")) return std::nullopt;  // the WAL is in the base tar
  const std::string scratch = walScratch(dir);
  if (auto failure = removeTree(scratch)) return failure;
  if (auto failure = makePrivateDirectory(scratch, commands_.runAs())) return failure;
  std::optional<std::string> failure;
  ChildResult wal =
      tar({"--extract", "--file=" + dir + "/pg_wal.tar", "--directory=" + scratch, "--no-same-owner"});
  if (!wal.ok()) failure = "unpacking the backup's WAL: " + wal.describe();
  if (!failure) failure = checkUnpacked(scratch, commands_.runAs(), "the backup's WAL");
  for (const WalRange& range : found.walRanges) {
    if (failure) break;
    ChildResult parsed = commands_.run({"pg_waldump", "--quiet", "--path=" + scratch,
                                        "--timeline=" + std::to_string(range.timeline),
                                        "--start=" + range.startLsn, "--end=" + range.endLsn});
    if (!parsed.ok()) failure = "the backup's WAL does not parse (pg_waldump): " + parsed.describe();
  }
  if (auto unremoved = removeTree(scratch)) return failure ? failure : unremoved;
  return failure;
}

std::optional<std::string> BackupStore::makeDump(const std::string& dir, int port) const {
  if (auto failure = makePrivateDirectory(dir, commands_.runAs())) return failure;
  std::string reason;
  const auto databases = queries_.query(
      port, "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname",
      reason);
  if (!databases) return "listing the databases: " + reason;
  std::vector<std::string> roles{"pg_dumpall", "--roles-only", "--file=" + dir + "/roles.sql"};
  const std::vector<std::string> connect = connection(port);
  roles.insert(roles.end(), connect.begin(), connect.end());
  ChildResult dumped = commands_.run(std::move(roles));
  if (!dumped.ok()) return "pg_dumpall --roles-only: " + dumped.describe();
  std::string names;
  int index = 0;
  for (const auto& row : *databases) {
    if (row.empty()) continue;
    // Database names come from users: the files are numbered, and the names listed in a file of their own.
    const std::string file = dir + "/db" + std::to_string(++index) + ".dump";
    std::vector<std::string> argv{"pg_dump", "--format=custom", "--file=" + file, dbnameArgument(row[0])};
    argv.insert(argv.end(), connect.begin(), connect.end());
    ChildResult database = commands_.run(std::move(argv));
    if (!database.ok()) return "pg_dump of database " + row[0] + ": " + database.describe();
    names += row[0] + "\n";
  }
  return writePrivateFile(dir + "/databases", names, commands_.runAs());
}

std::optional<std::string> BackupStore::unpackBaseBackup(const std::string& backupDir,
                                                         const std::string& dataDir) const {
  if (auto failure = removeTree(dataDir)) return failure;
  if (auto failure = makePrivateDirectory(dataDir, commands_.runAs())) return failure;
  // The backups directory can be written by the servers' user: the backup is checked as one from outside.
  auto failed = [&](std::string reason) -> std::optional<std::string> {
    removeTree(dataDir);
    return reason;
  };
  // Backups made before compression hold a plain base.tar; both restore.
  const std::string base = baseTar(backupDir);
  // Checked against the manifest again, as tar unpacks it beside the check: a stored file can have rotted
  // since it was made. Nothing unpacked is used unless the check passes; the WAL is checked by recovery,
  // record by record.
  std::optional<std::string> mismatch;
  std::jthread check;
  if (isRegularFile(backupDir + "/backup_manifest")) {
    check = std::jthread([&] {
      TarVerification found;
      mismatch = verifyBaseTar(base, backupDir + "/backup_manifest", found);
    });
  }
  std::vector<std::string> args{"--extract", "--file=" + base, "--directory=" + dataDir, "--no-same-owner"};
  if (base.ends_with(".lz4")) args.push_back("--use-compress-program=lz4");
  ChildResult unpacked = tar(std::move(args));
  if (check.joinable()) check.join();
  if (mismatch) return failed("the backup does not match its manifest: " + *mismatch);
  if (!unpacked.ok()) return failed("unpacking the base backup: " + unpacked.describe());
  // Before the WAL goes in: tar would follow a pg_wal that is a link.
  if (auto refused = checkUnpacked(dataDir, commands_.runAs(), "the base backup")) return failed(*refused);
  EntryType walTar = EntryType::Missing;
  if (auto failure = entryType(backupDir + "/pg_wal.tar", walTar)) return failed(*failure);
  if (walTar != EntryType::Missing) {
    ChildResult wal = tar({"--extract", "--file=" + backupDir + "/pg_wal.tar",
                           "--directory=" + dataDir + "/pg_wal", "--no-same-owner"});
    if (!wal.ok()) return failed("unpacking the backup's WAL: " + wal.describe());
    if (auto refused = checkUnpacked(dataDir + "/pg_wal", commands_.runAs(), "the backup's WAL")) {
      return failed(*refused);
    }
  }
  if (!isRegularFile(dataDir + "/PG_VERSION")) {
    return failed("the base backup holds no PG_VERSION");
  }
  return std::nullopt;
}

std::optional<std::string> BackupStore::unpackTar(const std::string& file, const std::string& dataDir) const {
  if (auto failure = removeTree(dataDir)) return failure;
  if (auto failure = makePrivateDirectory(dataDir, commands_.runAs())) return failure;
  // What a refused tar unpacked goes at once: a FIFO left behind would still catch whoever opens it.
  auto failed = [&](std::string reason) -> std::optional<std::string> {
    removeTree(dataDir);
    return reason;
  };
  // As the servers' user, who can write nowhere that matters; GNU tar refuses members with ".." in them.
  ChildResult unpacked = tar({"--extract", "--file=" + file, "--directory=" + dataDir, "--no-same-owner"});
  if (!unpacked.ok()) return failed("unpacking " + file + ": " + unpacked.describe());
  if (auto refused = checkUnpacked(dataDir, commands_.runAs(), "the tar file")) return failed(*refused);
  if (!isRegularFile(dataDir + "/PG_VERSION")) {
    return failed("the tar file holds no data directory (no PG_VERSION at its top)");
  }
  // A tablespace map would have the server read and write wherever it points.
  const std::string map = dataDir + "/tablespace_map";  // base backups hold one, empty without tablespaces
  EntryType mapType = EntryType::Missing;
  std::int64_t mapSize = 0;
  if (auto failure = entryType(map, mapType)) return failed(*failure);
  if (mapType != EntryType::Missing && (fileSize(map, mapSize) || mapSize != 0)) {
    return failed("the tar file holds tablespaces (tablespace_map), which the local engine does not take");
  }
  return std::nullopt;
}

std::optional<std::string> BackupStore::loadArchive(const std::string& file, int port) const {
  // --create makes the database the archive names; the postgres database exists already and is loaded into.
  ChildResult listed = commands_.run({"pg_restore", "--list", file});
  if (!listed.ok()) return "pg_restore --list: " + listed.describe();
  const bool intoPostgres = listed.output.find("dbname: postgres\n") != std::string::npos;
  std::vector<std::string> argv{"pg_restore", "--exit-on-error", "--dbname=postgres"};
  if (!intoPostgres) argv.push_back("--create");
  const std::vector<std::string> connect = connection(port);
  argv.insert(argv.end(), connect.begin(), connect.end());
  argv.push_back(file);
  ChildResult loaded = commands_.run(std::move(argv));
  if (!loaded.ok()) return "pg_restore: " + loaded.describe();
  return std::nullopt;
}

std::optional<std::string> BackupStore::loadForeignArchive(const std::string& file, int port,
                                                           const std::string& database,
                                                           const std::string& role) const {
  // Connected as that role itself, not as the superuser: an archive is SQL, and a superuser session could be
  // taken back from a SET ROLE by the archive's own statements.
  std::vector<std::string> argv{"pg_restore",
                                "--exit-on-error",
                                "--no-owner",
                                "--no-privileges",
                                dbnameArgument(database),
                                "--host=" + socketDir_,
                                "--port=" + std::to_string(port),
                                "--username=" + role,
                                "--no-password",
                                file};
  ChildResult loaded = commands_.run(std::move(argv));
  if (!loaded.ok()) return "pg_restore: " + loaded.describe();
  return std::nullopt;
}

std::optional<std::string> BackupStore::loadDump(const std::string& backupDir, int port) const {
  // The roles first, as the databases' owners; those that exist already (the superuser) fail harmlessly, so
  // the script goes on after errors.
  std::vector<std::string> argv{"psql", "--no-psqlrc", "--quiet", "--dbname=postgres",
                                "--file=" + backupDir + "/roles.sql"};
  const std::vector<std::string> connect = connection(port);
  argv.insert(argv.end(), connect.begin(), connect.end());
  ChildResult roles = commands_.run(std::move(argv));
  if (!roles.ok()) return "loading the roles: " + roles.describe();
  for (int index = 1;; ++index) {
    const std::string file = backupDir + "/db" + std::to_string(index) + ".dump";
    EntryType type = EntryType::Missing;
    if (auto failure = entryType(file, type)) return failure;
    if (type == EntryType::Missing) break;
    if (auto failure = loadArchive(file, port)) return failure;
  }
  return std::nullopt;
}

std::optional<std::string> BackupStore::writeRecord(const std::string& dir, const BackupRecord& record,
                                                    const std::optional<RunAs>& owner) {
  return writePrivateFile(dir + "/" + kRecordFile, codec::writeJson(record), owner);
}

std::vector<BackupRecord> BackupStore::recorded(const std::string& backupsDir) {
  std::vector<BackupRecord> found;
  std::vector<TreeEntry> entries;
  listDirectory(backupsDir, entries);  // none when there is no such directory (or a link in its place)
  for (const TreeEntry& entry : entries) {
    // The servers' user can write here: a record's id becomes a path, so only a real directory whose name is
    // a backup id and its record's id counts.
    if (entry.type != EntryType::Directory || !isBackupId(entry.name)) continue;
    std::string contents;
    if (readSmallFile(backupsDir + "/" + entry.name + "/" + kRecordFile, kRecordLimit, contents)) continue;
    BackupRecord record;
    if (codec::readJson(contents, record)) continue;
    if (record.State == "completed" && record.Id == entry.name && isBackupMethod(record.Method)) {
      found.push_back(record);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const BackupRecord& a, const BackupRecord& b) { return a.FinishedAt < b.FinishedAt; });
  return found;
}

std::int64_t BackupStore::sizeOf(const std::string& dir) { return treeSize(dir); }

std::optional<std::string> BackupStore::takeInFile(const std::optional<RunAs>& reader,
                                                   const std::string& path, const std::string& copy,
                                                   const std::optional<RunAs>& owner, BackupFileKind& kind) {
  const std::string shown = "backup file " + path;
  FileHandle file;
  if (auto failure = openRequestFile(reader, path, file)) return failure;
  const int fd = file.get();
  // Read in pieces: the kind is told by the first 512 bytes, the rest streams into the copy.
  std::string piece;
  std::optional<std::string> failure;
  bool first = true;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = cannotRead(path, reader, system::errorReason(errno));
      break;
    }
    piece.append(buffer.data(), static_cast<std::size_t>(n));
    if (first && n > 0 && piece.size() < 512) continue;
    if (first) {
      first = false;
      if (piece.starts_with("PGDMP")) {
        kind = BackupFileKind::DumpArchive;
      } else if (piece.size() >= 512 && piece.compare(257, 5, "ustar") == 0) {
        kind = BackupFileKind::BaseBackupTar;
      } else {
        failure = shown + " is neither a base backup (tar) nor a pg_dump archive (custom format)";
        break;
      }
      failure = writePrivateFile(copy, piece, owner);
    } else if (!piece.empty()) {
      failure = appendToFile(copy, piece);
    }
    piece.clear();
    if (failure || n == 0) break;
  }
  if (failure) removeFile(copy);
  return failure;
}

std::vector<std::string> backupsToPrune(const std::vector<BackupRecord>& backups, std::int64_t keep) {
  std::vector<const BackupRecord*> completed;
  for (const BackupRecord& backup : backups) {
    if (backup.State == "completed") completed.push_back(&backup);
  }
  std::stable_sort(completed.begin(), completed.end(), [](const BackupRecord* a, const BackupRecord* b) {
    return a->FinishedAt < b->FinishedAt;
  });
  const std::size_t kept = static_cast<std::size_t>(std::max<std::int64_t>(keep, 1));
  std::vector<std::string> pruned;
  for (std::size_t i = 0; i + kept < completed.size(); ++i) pruned.push_back(completed[i]->Id);
  return pruned;
}

}  // namespace vexa::sandbox
