#pragma once

// Files that a request names (a backup file, a directory of archives) are opened with the rights of the
// servers' user, never the sandbox's: root could read anything, and the request would then load a root-only
// file into a cluster, or learn from the error whether a path it cannot see exists. The last component is
// never followed when it is a link; the directories on the way are resolved with the user's rights, which
// give nothing the user does not have.
//
// Every failure reads alike, "cannot read FILE as user USER: REASON", whatever the cause.

#include <optional>
#include <string>
#include <vector>

#include "sandbox/pg/child_process.h"
#include "sandbox/pg/tree_files.h"

namespace vexa::sandbox {

// Opens `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added) as `user`: a forked child switches to the
// user, opens, and hands the descriptor back over a socket. Without a user (the sandbox is not root) it opens
// in this process. The error number when it fails.
FileHandle openAsUser(const std::optional<RunAs>& user, const std::string& path, int flags, int& error);

// The name of the user files are read as: the one given, else the one this process runs as.
std::string readerName(const std::optional<RunAs>& user);

// "cannot read FILE as user USER: REASON".
std::string cannotRead(const std::string& file, const std::optional<RunAs>& user, const std::string& reason);

// Opens a regular file named by a request as `user`; the failure as above.
std::optional<std::string> openRequestFile(const std::optional<RunAs>& user, const std::string& path,
                                           FileHandle& file);

// Whether an open file starts as a custom-format pg_dump archive does (read at offset 0, not moving).
bool startsWithDumpMagic(int fd);

// The pg_dump archives that `path` names, as `user` sees them: the file itself, or the archives directly in
// the directory (other entries are passed over), sorted. The failure when it names none, the path shown
// after `what` (the manifest's field) where the user could read it.
std::optional<std::string> requestArchives(const std::optional<RunAs>& user, const std::string& what,
                                           const std::string& path, std::vector<std::string>& archives);

}  // namespace vexa::sandbox
