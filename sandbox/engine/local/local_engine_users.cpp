// The local engine's system users, one per cluster when the sandbox runs as root, and the tools that act
// with their rights. Without root every cluster runs as the sandbox's own user and these come down to the
// engine's one set of tools.

#include <sys/stat.h>

#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/cluster_users.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {

std::shared_ptr<const ClusterTools> LocalEngine::makeTools(const std::optional<RunAs>& user) const {
  // Without root there is one user and one socket directory, as there always was.
  const std::string socketDir = commands_.runAs() && user ? socketDirectory(settings_.dataDir, user->name)
                                                          : socketDirectory(settings_.dataDir);
  return std::make_shared<const ClusterTools>(commands_.bindir(), user, socketDir,
                                              std::string(local::kSuperuser));
}

std::shared_ptr<const ClusterTools> LocalEngine::toolsOf(const Key& key) const {
  std::lock_guard lock(toolsMutex_);
  const auto found = tools_.find(key);
  if (found != tools_.end()) return found->second;
  // Made once: every cluster without a user of its own shares them.
  auto& shared = tools_[Key{}];
  if (!shared) shared = makeTools(commands_.runAs());
  return shared;
}

void LocalEngine::setTools(const Key& key, std::shared_ptr<const ClusterTools> tools) {
  std::lock_guard lock(toolsMutex_);
  tools_[key] = std::move(tools);
}

std::optional<RunAs> LocalEngine::clusterUser(const std::string& namespaceName,
                                              const std::string& name) const {
  return toolsOf({namespaceName, name})->user();
}

std::string LocalEngine::socketDirectoryOf(const std::string& namespaceName, const std::string& name) const {
  return toolsOf({namespaceName, name})->socketDir;
}

std::optional<std::string> LocalEngine::prepareUser(const Key& key) {
  const std::optional<RunAs>& serversUser = commands_.runAs();
  if (!serversUser) return std::nullopt;
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  // Root's and passed through only: a cluster's user may not rename or replace another cluster's directory.
  if (auto failure = makePrivateDirectory(layout.namespaceDir(), rootUser(), 0711)) return failure;
  std::optional<RunAs> user;
  struct stat info {};
  const bool exists = ::lstat(layout.root().c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode) && info.st_uid == serversUser->uid) {
    // Kept data of a cluster from before clusters had users of their own stays with the servers' user.
    user = serversUser;
  } else {
    // The directory exists before its user: a user whose home is missing is taken for a leftover.
    if (!exists) {
      if (auto failure = makePrivateDirectory(layout.root(), rootUser(), 0700)) return failure;
    }
    auto made = ensureClusterUser(settings_.dataDir, key.first, key.second, layout.root());
    if (auto* failure = std::get_if<std::string>(&made)) return *failure;
    user = std::get<RunAs>(made);
    if (user->uid == 0) return "the system user " + user->name + " of the cluster is root";
  }
  // Known before anything else can fail: a failed creation removes the user it made with the directory.
  std::shared_ptr<const ClusterTools> tools = makeTools(user);
  setTools(key, tools);
  if (auto failure = makePrivateDirectory(tools->socketDir, user, 0700))
    return "socket directory: " + *failure;
  std::lock_guard lock(mutex_);
  if (Cluster* cluster = find(key)) {
    cluster->osUser = user->name == serversUser->name ? std::string() : user->name;
    persistOrLog();
  }
  return std::nullopt;
}

std::variant<std::shared_ptr<const ClusterTools>, std::string> LocalEngine::storedTools(
    const Key& key, const std::string& osUser) {
  const std::optional<RunAs>& serversUser = commands_.runAs();
  if (!serversUser || osUser.empty() || osUser == serversUser->name) return toolsOf(Key{});
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  // Only the cluster's own user is ever taken from the state file: never root, never another user.
  const auto found = findClusterUser(systemUsers(), layout.root(), key.first, key.second);
  if (!found || found->name != osUser) {
    return "its system user " + osUser + " is not on this machine as the user of " + layout.root();
  }
  std::string reason;
  const auto user = lookupUser(osUser, reason);
  if (!user) return reason;
  if (user->uid == 0) return "its system user " + osUser + " is root";
  std::shared_ptr<const ClusterTools> tools = makeTools(user);
  if (auto failure = makePrivateDirectory(tools->socketDir, user, 0700))
    return "socket directory: " + *failure;
  return tools;
}

std::optional<std::string> LocalEngine::retireUser(const Key& key) {
  std::shared_ptr<const ClusterTools> tools;
  {
    std::lock_guard lock(toolsMutex_);
    const auto found = tools_.find(key);
    if (found == tools_.end()) return std::nullopt;
    tools = found->second;
    tools_.erase(found);
  }
  const std::optional<RunAs>& serversUser = commands_.runAs();
  const std::optional<RunAs>& user = tools->user();
  // The servers' user is shared by the clusters from before, and is never ours to remove.
  if (!serversUser || !user || user->name == serversUser->name) return std::nullopt;
  if (auto failure = removeTree(tools->socketDir)) log(*failure);
  auto kept = removeClusterUser(user->name);
  if (kept) log("cluster " + key.second + " in " + key.first + ": " + *kept);
  return kept;
}

void LocalEngine::sweepUsers() const {
  for (const std::string& line : sweepClusterUsers()) log(line);
}

}  // namespace vexa::sandbox
