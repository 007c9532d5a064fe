/*
 * Installs the program that the servers run to archive WAL, builds the commands that call it, and
 * reads the archive directory to undo a restore or to date what can be recovered. The functions
 * that look into the archive go through archivedEntries, so temporary copies count neither as
 * names nor as times nor as timelines. The names from archivedNames must be taken before a restore
 * begins, because putArchiveBack compares against them when it fails; keepArchiveBefore is its
 * counterpart after success. kArchiverQuery and archiverHealth are tied together by the order of
 * the columns.
 */
#include "sandbox/engine/local/wal_archiving.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "platform/system/files.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"
#include "sandbox/wal/wal_archive.h"

namespace vexa::sandbox {
namespace {

// A word for sh, then for the server: single quotes keep everything but themselves, and a '%' of ours is
// doubled so that the server does not take it for %p or %f.
std::string commandWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The entries of the archive directory, reached without following a link, temporary copies left out.
std::vector<TreeEntry> archivedEntries(const std::string& archiveDir) {
  std::vector<TreeEntry> entries;
  listDirectory(archiveDir, entries);  // none when it is missing or a link is in the way
  std::erase_if(entries, [](const TreeEntry& entry) { return wal::isTemporaryName(entry.name); });
  return entries;
}

}  // namespace

std::string walProgramPath(const std::string& dataDir) { return dataDir + "/bin/vexa-wal"; }

// Copies into a temporary file in the same directory and renames it into place, so a server
// starting the program finds the old copy or the new one, never half of one.
std::optional<std::string> installWalProgram(const std::string& dataDir, std::string source) {
  if (source.empty()) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "finding the running program: " + error.message();
    // Beside it in a build tree; installed, in the helpers' directory of the same prefix.
    source = (self.parent_path() / "vexa-wal").string();
    // For a program in /p/bin the second place is /p/libexec/vexactl/vexa-wal. When neither
    // exists, the open below fails and names this second path.
    if (::access(source.c_str(), F_OK) != 0) {
      source = (self.parent_path().parent_path() / "libexec" / "vexactl" / "vexa-wal").string();
    }
  }
  // Opened before anything in the data directory is touched, so a missing source changes nothing
  // there.
  system::Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    return "the archive program " + source +
           " (installed beside vexa-sandbox): " + system::errorReason(errno);
  }
  const std::string binDir = dataDir + "/bin";
  // An existing directory is the normal case after the first install. A link also gives EEXIST;
  // the open with O_NOFOLLOW below refuses it.
  if (::mkdir(binDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return "mkdir " + binDir + ": " + system::errorReason(errno);
  }
  // The steps from here on work through this descriptor, so they stay in the directory that was
  // checked even if the path comes to name another.
  system::Descriptor dir(::open(binDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return "open " + binDir + ": " + system::errorReason(errno);
  // Ours, whoever made it: a program the servers' users could replace would run as every cluster's user.
  if (::fchown(dir.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(dir.get(), 0755) != 0) {
    return "making " + binDir + " the sandbox's own: " + system::errorReason(errno);
  }
  // The process id keeps two sandboxes installing at once from sharing a file. A leftover with the
  // same id is removed first, since O_EXCL would fail on it.
  const std::string temporary = ".vexa-wal." + std::to_string(::getpid());
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  std::optional<std::string> failure;
  {
    // Mode 0700 keeps other users out until the copy is complete. The block closes the file before
    // the rename, because Linux refuses to execute a file that is still open for writing.
    system::Descriptor out(
        ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return "create " + binDir + "/" + temporary + ": " + system::errorReason(errno);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) failure = "read " + source + ": " + system::errorReason(errno);
        break;
      }
      // A short write ends the copy as a failure, so a truncated program does not reach the final
      // name.
      if (::write(out.get(), buffer, static_cast<std::size_t>(n)) != n) {
        failure = "write " + binDir + "/" + temporary + ": " + system::errorReason(errno);
        break;
      }
    }
    // fchmod sets the exact mode whatever the umask. The fsync comes before the rename so that the
    // final name does not point to contents a crash could lose.
    if (!failure && (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0)) {
      failure = "finishing " + binDir + "/" + temporary + ": " + system::errorReason(errno);
    }
  }
  if (!failure && ::renameat(dir.get(), temporary.c_str(), dir.get(), "vexa-wal") != 0) {
    failure = "rename to " + walProgramPath(dataDir) + ": " + system::errorReason(errno);
  }
  if (failure) ::unlinkat(dir.get(), temporary.c_str(), 0);
  return failure;
}

// %p and %f stay outside commandWord, which would double their '%' and keep the server from
// replacing them. The program takes the file's path, the archive and the file's name, in that
// order.
std::string archiveCommand(const std::string& program, const std::string& archiveDir) {
  return commandWord(program) + " archive %p " + commandWord(archiveDir) + " %f";
}

// The order differs from archiving: the archive and the file's name, then %p, the path the server
// wants the file restored to.
std::string restoreCommand(const std::string& program, const std::string& archiveDir) {
  return commandWord(program) + " restore " + commandWord(archiveDir) + " %f %p";
}

std::optional<std::string> refreshArchiveCommand(const std::string& configFile, const std::string& wanted,
                                                 bool& changed) {
  // Cleared first, so a failure or a file that needs nothing leaves it false.
  changed = false;
  std::string contents;
  if (auto failure = readSmallFile(configFile, std::size_t{16} << 20, contents)) return failure;
  const std::string line = "archive_command = " + configValue(wanted);
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    // A last line without a newline ends with the contents; start then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = contents.size();
    const std::string_view text(contents.data() + start, end - start);
    // Later lines replace earlier ones, as in the server's own reading. A commented line starts
    // with '#' and does not count.
    if (text.starts_with("archive_command")) last = std::string(text);
    start = end + 1;
  }
  // Only a server that archives (or may, once promoted) has the setting at all.
  if (!last || *last == line) return std::nullopt;
  std::string added = "# Set by vexa-sandbox: WAL is archived by its own program.\n" + line + "\n";
  // Without this newline the added comment would run on from the file's last line and the setting
  // there would be changed.
  if (!contents.empty() && contents.back() != '\n') added.insert(0, "\n");
  if (auto failure = appendToFile(configFile, added)) return failure;
  changed = true;
  return std::nullopt;
}

// Seven columns, in the order archiverHealth reads them. COALESCE turns the NULLs of a server that
// has archived or failed nothing into empty strings. The last column is 't' when a failure has no
// later success: failed at 10:05 after archiving at 10:00 gives 't'.
const char* const kArchiverQuery =
    "SELECT archived_count, COALESCE(last_archived_wal, ''), "
    "COALESCE(to_char(last_archived_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), "
    "failed_count, COALESCE(last_failed_wal, ''), "
    "COALESCE(to_char(last_failed_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), "
    "CASE WHEN last_failed_time IS NOT NULL AND (last_archived_time IS NULL OR "
    "last_failed_time > last_archived_time) THEN 't' ELSE 'f' END FROM pg_stat_archiver";

// Gives nullopt for a row without exactly seven columns or with a count that is not a whole number
// from end to end, such as "x" or "12a".
std::optional<ArchiverHealth> archiverHealth(const std::vector<std::string>& row) {
  if (row.size() != 7) return std::nullopt;
  ArchiverHealth health;
  for (auto [text, count] : {std::pair{&row[0], &health.archivedCount}, {&row[3], &health.failedCount}}) {
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *count);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  }
  health.lastArchivedWal = row[1];
  health.lastArchivedAt = row[2];
  health.lastFailedWal = row[4];
  health.lastFailedAt = row[5];
  health.failing = row[6] == "t";
  return health;
}

std::string describeArchiver(const ArchiverHealth& health) {
  std::string line = "WAL archive: ";
  line += health.lastArchivedWal.empty()
              ? std::string("nothing archived yet")
              : "last archived " + health.lastArchivedWal + " at " + health.lastArchivedAt;
  if (health.failedCount == 0) {
    line += ", no failures";
  } else {
    line += ", " + std::to_string(health.failedCount) + (health.failedCount == 1 ? " failure" : " failures");
    if (!health.lastFailedWal.empty()) {
      line += " (last " + health.lastFailedWal + " at " + health.lastFailedAt + ")";
    }
  }
  if (health.failing) line += "; archiving is failing (see the primary's log)";
  return line;
}

std::set<std::string> archivedNames(const std::string& archiveDir) {
  std::set<std::string> names;
  for (const TreeEntry& entry : archivedEntries(archiveDir)) names.insert(entry.name);
  return names;
}

// Compares names only: a file whose name was there before stays, even if its contents have changed
// since.
void removeArchivedSince(const std::string& archiveDir, const std::set<std::string>& before) {
  for (const TreeEntry& entry : archivedEntries(archiveDir)) {
    if (!before.contains(entry.name)) removeFile(archiveDir + "/" + entry.name);
  }
}

std::string archiveBeforeRestore(const std::string& archiveDir) { return archiveDir + ".before-restore"; }

std::optional<std::string> putArchiveBack(const std::string& archiveDir,
                                          const std::set<std::string>& archived) {
  const std::string before = archiveBeforeRestore(archiveDir);
  // The directory set aside tells which kind of restore failed: present, the whole archive was
  // moved away; missing, it was kept in place.
  EntryType type = EntryType::Missing;
  if (auto failure = entryType(before, type)) return "putting the WAL archive back: " + *failure;
  if (type == EntryType::Missing) {
    // Kept in place (a base backup's restore): what the attempt archived goes.
    removeArchivedSince(archiveDir, archived);
    return std::nullopt;
  }
  // The attempt's archive must go first to free the name for the rename. It is removed only once
  // the set-aside archive is known to exist.
  if (auto failure = removeTree(archiveDir)) return "putting the WAL archive back: " + *failure;
  if (auto failure = renameInTree(before, archiveDir)) return "putting the WAL archive back: " + *failure;
  return std::nullopt;
}

void keepArchiveBefore(const std::string& archiveDir) {
  // The earlier system's WAL is kept, as it was before a restore could be undone.
  const std::string before = archiveBeforeRestore(archiveDir);
  EntryType type = EntryType::Missing;
  // Nothing was set aside, or it cannot be told: there is nothing to rename, and the caller is not
  // informed.
  if (entryType(before, type) || type == EntryType::Missing) return;
  // Moving it away also frees the ".before-restore" name; otherwise putArchiveBack after a later
  // failure would take this older archive for the one set aside. The milliseconds tell the kept
  // archives apart.
  renameInTree(before, archiveDir + "-before-" + std::to_string(unixMilliseconds()));
}

std::optional<std::int64_t> newestArchived(const std::string& archiveDir) {
  std::optional<std::int64_t> newest;
  for (const TreeEntry& entry : archivedEntries(archiveDir)) {
    if (entry.type == EntryType::Regular)
      newest = std::max(newest.value_or(entry.modifiedMs), entry.modifiedMs);
  }
  return newest;
}

// A history file's name begins with its timeline as eight hexadecimal digits: "0000000A.history"
// is timeline 10. Files modified after the moment are passed over, so with timeline 2 archived at
// 1000 and 3 at 2000, a moment of 1500 gives 2.
std::optional<int> timelineAt(const std::string& archiveDir, std::int64_t moment) {
  std::optional<int> newest;
  for (const TreeEntry& entry : archivedEntries(archiveDir)) {
    const std::string& name = entry.name;
    if (entry.type != EntryType::Regular || !wal::isWalFileName(name) || !name.ends_with(".history"))
      continue;
    int timeline = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + 8, timeline, 16);
    // All eight digits must have been read; a name that stops being hexadecimal earlier is
    // skipped.
    if (error != std::errc() || end != name.data() + 8 || entry.modifiedMs > moment) continue;
    newest = std::max(newest.value_or(timeline), timeline);
  }
  return newest;
}

std::optional<std::int64_t> earliestRecoverable(const std::vector<BackupRecord>& backups) {
  std::optional<std::int64_t> earliest;
  for (const BackupRecord& backup : backups) {
    // A ConsistentAt of 0 means no moment was recorded; it would otherwise win the minimum and
    // open the window at the epoch.
    if (backup.Method != "krel" || backup.State != "completed" || backup.ConsistentAt == 0) continue;
    earliest = std::min(earliest.value_or(backup.ConsistentAt), backup.ConsistentAt);
  }
  return earliest;
}

}  // namespace vexa::sandbox
