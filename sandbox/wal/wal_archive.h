#pragma once

// What the servers run to archive a WAL file and to take one back (vexa-wal). A file reaches its name in the
// archive whole and flushed, or not at all: it is copied to a temporary name, flushed, linked to its name
// (never over another file) and the directory flushed. The same file archived again is success, so that a
// server that retries a file it archived before (after a crash or a failover) goes on; a different file of
// that name is a failure, told on stderr, which reaches the server's log.
//
// Only the C and C++ libraries: the program is small, starts at once for every segment, and is what the
// servers' users are given to run.

#include <optional>
#include <string>
#include <string_view>

namespace vexa::sandbox::wal {

// Whether `name` is a WAL file's name: 24 hex digits (upper case) optionally followed by .partial, 8 of a
// timeline history (.history) or a backup history file (24 hex digits, '.', 8 hex digits, .backup).
bool isWalFileName(std::string_view name);

// Copies `source` into `archiveDir` as `name`; nullopt when it is there afterwards with the source's
// content, else the reason. Nothing of it is left under `name` or a temporary name when it fails.
std::optional<std::string> archiveFile(const std::string& source, const std::string& archiveDir,
                                       std::string_view name);

enum class Restored { Copied, Missing, Failed };

// Copies the archive's `name` to `target` (made or replaced, mode 0600). Missing: the archive has no such
// file, the normal end of the archive during replay; `reason` tells the failures.
Restored restoreFile(const std::string& archiveDir, std::string_view name, const std::string& target,
                     std::string& reason);

// Whether a directory entry of an archive is a temporary file of archiveFile (never a WAL file).
bool isTemporaryName(std::string_view name);

}  // namespace vexa::sandbox::wal
