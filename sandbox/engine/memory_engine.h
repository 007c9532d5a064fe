#pragma once

// The engine that keeps clusters and backups as records in memory: fast and deterministic, with lifecycle
// states that last a settle time, so that tests and the tour see changes under way without real servers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiserver/pkg/msgs/msgs.h"
#include "operator/pkg/apis/kvr/v1/types.h"
#include "platform/codec/schema.h"
#include "sandbox/engine/engine.h"
#include "sandbox/program/seal.h"

namespace vexa::sandbox {

struct MemoryEngineOptions {
  std::string credentialPassphrase{};  // seals monitoring credentials
  // Backup ids carry this instant (UTC) in front of a counter; tests fix it.
  std::function<std::chrono::system_clock::time_point()> now{};
  CredentialFault credentialFault{};  // none unless a test asks for broken credentials
  // How long a change takes: a new cluster is "creating", a scale "scaling", a restore "restoring" and a
  // delete "deleting" for this long (measured by `now`), a backup "running"; zero finishes them at once.
  // Without it a new cluster is "creating" until it was shown once and every other change is done at once.
  std::optional<std::chrono::milliseconds> settle{};
  // Receives the whole store as JSON after every change, in the order of the changes.
  PersistState persist{};
};

// The store as it is kept and persisted: every cluster with its backups and transition.
struct StoredBackup {
  std::string Id;
  std::string Method;
  std::string Schedule;  // empty: taken now
  std::int64_t Keep = 0;
  std::string State;             // "running" or "completed"; empty for a schedule
  std::int64_t CompletesAt = 0;  // milliseconds since the epoch; 0 when done

  static const codec::RecordInfo& schema();
};

// The account that a cluster created with enableMonitorMode exactly "Yes" gets once, at its creation.
struct MonitoringAccount {
  std::string userName;
  std::string password;

  static const codec::RecordInfo& schema();
};

struct StoredCluster {
  kvr::v1::VexaCluster Resource;  // its status state is the cluster's state
  std::optional<std::vector<StoredBackup>> Backups;
  std::optional<MonitoringAccount> Monitoring;
  // When the state in progress ends, in milliseconds since the epoch; 0 when none is timed.
  std::int64_t SettlesAt = 0;

  static const codec::RecordInfo& schema();
};

struct StoredState {
  std::int64_t BackupCounter = 0;
  std::int64_t UidCounter = 0;
  std::optional<std::vector<StoredCluster>> Clusters;

  static const codec::RecordInfo& schema();
};

// The account's user name and password, each sealed with the passphrase under a fresh nonce, broken as the
// fault asks.
msgs::Credentials sealMonitoringCredentials(const MonitoringAccount& account, std::string_view passphrase,
                                            const CredentialFault& fault = {});

class MemoryEngine final : public Engine {
 public:
  explicit MemoryEngine(MemoryEngineOptions options = {});

  // Each runs under the lock, so every request sees and leaves the store whole.
  msgs::ClusterResponse create(const msgs::CreateClusterRequest& request) override;
  msgs::ClusterResponse show(const msgs::ShowClusterRequest& request) override;
  msgs::ClusterResponse scale(const msgs::ScaleClusterRequest& request) override;
  msgs::ClusterResponse remove(const msgs::DeleteClusterRequest& request) override;
  msgs::ClusterResponse backup(const msgs::BackupClusterRequest& request) override;
  msgs::ClusterResponse showBackups(const msgs::RequestHeader& request) override;
  msgs::ClusterResponse restore(const msgs::RestoreClusterRequest& request) override;

  std::optional<kvr::v1::VexaCluster> resource(const std::string& namespaceName,
                                               const std::string& name) override;

  std::string saveState() override;
  std::optional<std::string> loadState(std::string_view json) override;

 private:
  using Backup = StoredBackup;
  struct Cluster {
    kvr::v1::VexaCluster resource;
    std::vector<Backup> backups;
    std::optional<MonitoringAccount> monitoring;
    std::optional<std::chrono::system_clock::time_point> settlesAt;
  };
  using Key = std::pair<std::string, std::string>;  // namespace, name
  struct Snapshot {
    std::map<Key, Cluster> clusters;
    std::uint64_t backupCounter = 0;
    std::uint64_t uidCounter = 0;
  };

  // Runs one request's change under the lock, ends what is due before and after, and persists the store when
  // anything changed; when that fails, the store is put back as it was and a change is refused.
  template <class Request>
  msgs::ClusterResponse transact(const Request& request,
                                 msgs::ClusterResponse (MemoryEngine::*change)(const Request&));

  msgs::ClusterResponse createLocked(const msgs::CreateClusterRequest& request);
  msgs::ClusterResponse showLocked(const msgs::ShowClusterRequest& request);
  msgs::ClusterResponse scaleLocked(const msgs::ScaleClusterRequest& request);
  msgs::ClusterResponse removeLocked(const msgs::DeleteClusterRequest& request);
  msgs::ClusterResponse backupLocked(const msgs::BackupClusterRequest& request);
  msgs::ClusterResponse showBackupsLocked(const msgs::RequestHeader& request);
  msgs::ClusterResponse restoreLocked(const msgs::RestoreClusterRequest& request);
  Cluster* find(const std::string& namespaceName, const std::string& name);
  // Ends the states whose time is up.
  void advance();
  // Starts a timed state, which ends after the settle time.
  void begin(Cluster& cluster, std::string_view state);
  std::optional<std::string> busy(const Cluster& cluster, const std::string& name) const;
  std::string saveStateLocked() const;
  std::string nextBackupId();

  MemoryEngineOptions options_;
  std::mutex mutex_;
  std::map<Key, Cluster> clusters_;
  std::uint64_t backupCounter_ = 0;
  std::uint64_t uidCounter_ = 0;
  bool changed_ = false;  // the store changed since it was last persisted
};

}  // namespace vexa::sandbox
