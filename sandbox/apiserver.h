#pragma once

// The sandbox's endpoints over an in-memory store of clusters and backups. No sockets here: a request is a
// method, a target and a body, and the answer a status and a JSON body, so every endpoint can be driven
// directly in tests and the HTTP server only carries bytes.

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
#include "generated/version.h"
#include "operator/pkg/apis/kvr/v1/types.h"
#include "platform/codec/schema.h"
#include "sandbox/seal.h"

namespace vexa::sandbox {

struct ApiAnswer {
  int status = 200;
  std::string body;
  std::string cluster;  // "db1 in vexa" when the request named a cluster, for the access log
};

// A log line without its line break.
using LogSink = std::function<void(std::string_view line)>;

struct ApiserverOptions {
  std::string version = kVersion;      // what GET /version answers
  std::string credentialPassphrase{};  // seals monitoring credentials
  LogSink log{};                       // the sandbox's own request log; none when empty
  // Backup ids carry this instant (UTC) in front of a counter; tests fix it.
  std::function<std::chrono::system_clock::time_point()> now{};
  CredentialFault credentialFault{};  // none unless a test asks for broken credentials
  // How long a change takes: a new cluster is "creating", a scale "scaling", a restore "restoring" and a
  // delete "deleting" for this long (measured by `now`), a backup "running"; zero finishes them at once.
  // Without it a new cluster is "creating" until it was shown once and every other change is done at once.
  std::optional<std::chrono::milliseconds> settle{};
  // Receives the whole store as JSON after every change, in the order of the changes.
  std::function<void(const std::string& state)> persist{};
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

// The record as YAML: "key: value" lines, nested records and maps as indented sections, lists as "- item"
// lines (a record in a list begins on the dash's line), times as RFC 3339 text, texts and map keys quoted
// wherever a plain scalar would read back as something else. Members that the JSON form leaves out are left
// out here too. Each line without its line break.
std::vector<std::string> writeYamlLines(const codec::RecordInfo& info, const void* record);

template <class Record>
std::vector<std::string> writeYamlLines(const Record& record) {
  return writeYamlLines(Record::schema(), &record);
}

// The account's user name and password, each sealed with the passphrase under a fresh nonce, broken as the
// fault asks.
msgs::Credentials sealMonitoringCredentials(const MonitoringAccount& account, std::string_view passphrase,
                                            const CredentialFault& fault = {});

class Apiserver {
 public:
  explicit Apiserver(ApiserverOptions options = {});

  // Thread-safe. The target must match an endpoint exactly as sent: "//clusters/show" is not
  // "/clusters/show".
  ApiAnswer handle(std::string_view method, std::string_view target, std::string_view body);

  // The cluster resource as the sandbox holds it, passwords included; nullopt when there is no such cluster.
  // Thread-safe.
  std::optional<kvr::v1::VexaCluster> resource(const std::string& namespaceName, const std::string& name);

  // The whole store as JSON, as persist receives it. Thread-safe.
  std::string saveState();
  // Replaces the store with one that saveState gave; on an error (the reason) the store is left as it was.
  std::optional<std::string> loadState(std::string_view json);

 private:
  using Backup = StoredBackup;
  struct Cluster {
    kvr::v1::VexaCluster resource;
    std::vector<Backup> backups;
    std::optional<MonitoringAccount> monitoring;
    std::optional<std::chrono::system_clock::time_point> settlesAt;
  };
  using Key = std::pair<std::string, std::string>;  // namespace, name
  // What the request log says about one request.
  struct Outcome {
    std::string subject;  // "db1 in vexa"
    bool quiet = false;
    msgs::Status status;
  };

  template <class Request>
  ApiAnswer post(std::string_view body, msgs::ClusterResponse (Apiserver::*handler)(const Request&),
                 Outcome& outcome);

  msgs::ClusterResponse create(const msgs::CreateClusterRequest& request);
  msgs::ClusterResponse show(const msgs::ShowClusterRequest& request);
  msgs::ClusterResponse scale(const msgs::ScaleClusterRequest& request);
  msgs::ClusterResponse remove(const msgs::DeleteClusterRequest& request);
  msgs::ClusterResponse backup(const msgs::BackupClusterRequest& request);
  msgs::ClusterResponse showBackups(const msgs::RequestHeader& request);
  msgs::ClusterResponse restore(const msgs::RestoreClusterRequest& request);
  Cluster* find(const std::string& namespaceName, const std::string& name);
  // Ends the states whose time is up.
  void advance();
  // Starts a timed state, which ends after the settle time.
  void begin(Cluster& cluster, std::string_view state);
  std::optional<std::string> busy(const Cluster& cluster, const std::string& name) const;
  std::string saveStateLocked() const;
  std::string nextBackupId();
  std::string nextUid();
  void log(std::string_view line) const;

  ApiserverOptions options_;
  std::mutex mutex_;
  std::map<Key, Cluster> clusters_;
  std::uint64_t backupCounter_ = 0;
  std::uint64_t uidCounter_ = 0;
  bool changed_ = false;  // the store changed since it was last persisted
};

}  // namespace vexa::sandbox
