#pragma once

// The system users of the local engine's clusters when the sandbox runs as root: one per cluster, so that a
// cluster's superuser, who runs programs as the cluster's OS user (COPY ... TO PROGRAM), reaches only its
// own files, socket directory and servers.
//
// A cluster's user is a system user without a home directory of its own (its home names the cluster's
// directory), with the login shell nologin and a group of its name; its comment "vexa-sandbox cluster
// NS/NAME" marks it as ours. Nothing but that mark and the home decide which user is a cluster's: a user that
// lacks the mark is never removed.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/pg/child_process.h"

namespace vexa::sandbox {

// The longest name clusterUserName gives.
inline constexpr std::size_t kClusterUserNameMax = 17;

// Root as the owner of the directories above the clusters' own.
inline RunAs rootUser() { return RunAs{"root", 0, 0, "/root"}; }

// One line of /etc/passwd.
struct SystemUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string comment;
  std::string home;
};

// The users of a passwd file's text; lines that do not hold seven fields are skipped.
std::vector<SystemUser> parsePasswd(std::string_view text);
// The users of /etc/passwd.
std::vector<SystemUser> systemUsers();

// The comment that marks the user of cluster NAME in namespace NS.
std::string clusterUserComment(std::string_view namespaceName, std::string_view name);
// Whether the user carries the mark of a cluster's user.
bool isClusterUser(const SystemUser& user);

// The name that the user of a cluster takes: "vx" and twelve hexadecimal digits of a hash of the data
// directory, the namespace and the name, so that clusters of the same name under several sandboxes differ;
// attempt N > 0 adds "-N" (the name taken by another user). Always at most 32 characters.
std::string clusterUserName(std::string_view dataDir, std::string_view namespaceName, std::string_view name,
                            int attempt);

// The user of ours whose home is `root` and whose comment names the cluster, or nullopt.
std::optional<SystemUser> findClusterUser(const std::vector<SystemUser>& users, std::string_view root,
                                          std::string_view namespaceName, std::string_view name);

// The cluster's user: the one found for `root`, else a new one made with useradd. `root` must exist
// already (a user of ours whose home is missing is taken for a leftover and removed by the sweep).
std::variant<RunAs, std::string> ensureClusterUser(const std::string& dataDir,
                                                   const std::string& namespaceName, const std::string& name,
                                                   const std::string& root);

// The processes whose real, effective, saved or file-system user is `uid`.
std::vector<pid_t> processesOf(uid_t uid);

// Removes a cluster's user (and its group) with userdel, unless a process still runs as it: then the user
// stays and the reason tells why. A user without our mark is left alone, and one that is gone already is no
// failure.
std::optional<std::string> removeClusterUser(const std::string& name);

// Removes the users of ours whose home no longer exists (a data directory removed by hand); the lines to log.
std::vector<std::string> sweepClusterUsers();

// Removes the users of ours whose home lies under `dir` (a test's scratch directory); the lines to log.
std::vector<std::string> removeClusterUsersUnder(const std::string& dir);

}  // namespace vexa::sandbox
