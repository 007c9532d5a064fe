#pragma once

// The engine that runs real PostgreSQL clusters on this machine: a primary made by initdb and streaming
// standbys made by pg_basebackup, each server on 127.0.0.1 and a private socket directory. When the sandbox
// runs as root (PostgreSQL refuses to run as root), each cluster's servers, files and socket directory belong
// to a system user of its own, made with the cluster and removed with its data: a cluster's superuser, who
// can run programs as that user, reaches nothing of another cluster. Otherwise everything runs as the
// sandbox's own user.
//
// Creating, scaling, backups, restores and failovers take seconds, so they run in the background, one
// worker per cluster taking its jobs in order: the request is answered at once, and show tells the phase
// ("creating", "scaling", "failing over", ...) until the work is done, then "running" (or "failed" with the
// reason, with nothing half-made left running). Show asks the servers themselves how they are. Deleting
// stops the servers (fast shutdown) before it answers. The engine lock guards the records only: files and
// child processes are worked on outside it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/codec/schema.h"
#include "sandbox/engine/engine.h"
#include "sandbox/engine/local/backup_store.h"
#include "sandbox/engine/local/cluster_phase.h"
#include "sandbox/engine/local/cluster_tools.h"
#include "sandbox/engine/local/cluster_workers.h"
#include "sandbox/engine/local/periodic_task.h"
#include "sandbox/engine/local/port_pool.h"
#include "sandbox/engine/local/topology.h"
#include "sandbox/pg/child_process.h"
#include "sandbox/pg/data_dir_lock.h"
#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_queries.h"
#include "sandbox/pg/query_router.h"

namespace vexa::sandbox {

struct LocalEngineSettings {
  std::string dataDir;                 // holds every cluster; made when missing
  std::string pgBindir;                // empty: found (pg_config --bindir, /usr/lib/postgresql/N/bin)
  std::string pgUser = "postgres";     // as root: the user of the clusters stored without one of their own
  std::string credentialPassphrase{};  // seals monitoring credentials
  PortRange ports{};
  PersistState persist{};
  // The sandbox's own log; never sees a password. Lines come with control characters escaped.
  std::function<void(std::string_view line)> log{};
  // How long the primary of a highly available cluster may stay silent (or read-only) before a standby
  // takes over. Shorter fails over sooner, and also for a primary that only stalled for a moment.
  std::chrono::milliseconds failoverAfter{std::chrono::seconds(2)};
};

// What the state file keeps of one server, one cluster and the engine.
struct LocalNode {
  std::int64_t Index = 0;  // the server's id: nodeK under the cluster's directory
  std::int64_t Port = 0;
  std::string Role;  // "primary" or "standby"

  static const codec::RecordInfo& schema();
};

struct LocalMonitoring {
  std::string UserName;
  std::string Password;

  static const codec::RecordInfo& schema();
};

struct LocalBackupSchedule {
  std::string Cron;    // five fields, local time
  std::string Method;  // krel or pgdump
  std::int64_t Keep = 0;
  std::int64_t NextAt = 0;  // Unix seconds of the next run

  static const codec::RecordInfo& schema();
};

// A failover under way, stored before the old primary is fenced: a sandbox that starts and finds one
// completes it instead of starting the old primary again.
struct LocalFailoverIntent {
  std::int64_t OldPrimary = 0;  // its id
  std::string Since;            // when it stopped answering (UTC)
  bool Chosen = false;          // whether a standby was chosen (and may have been promoted)
  std::int64_t NewPrimary = 0;  // the chosen standby's id

  static const codec::RecordInfo& schema();
};

struct LocalCluster {
  kvr::v1::VexaCluster Resource;  // its status state is the cluster's recorded phase
  std::optional<std::vector<LocalNode>> Nodes;
  std::int64_t NextNodeId = 0;  // the id the next new server gets; missing: the highest id + 1
  std::optional<LocalFailoverIntent> FailoverIntent;
  std::optional<LocalMonitoring> Monitoring;
  std::string Version;          // the servers' PostgreSQL version
  std::string Failover;         // what the last failover did, for show
  std::int64_t RouterPort = 0;  // of the query router; 0: none
  std::optional<std::vector<BackupRecord>> Backups;
  std::optional<LocalBackupSchedule> Schedule;
  // The system user of its servers and files (as root); empty: the engine's --pg-user (a cluster stored
  // before clusters had users of their own), or the sandbox's own user without root.
  std::string OsUser;

  static const codec::RecordInfo& schema();
};

struct LocalState {
  std::int64_t UidCounter = 0;
  std::int64_t BackupCounter = 0;
  std::optional<std::vector<LocalCluster>> Clusters;

  static const codec::RecordInfo& schema();
};

class LocalEngine : public Engine {
 public:
  // Checks what the engine needs (the PostgreSQL programs, the servers' user, a data directory that user can
  // reach) and makes the data directory; the reason when something is missing.
  static std::variant<std::unique_ptr<LocalEngine>, std::string> make(LocalEngineSettings settings);
  ~LocalEngine() override;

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
  // Takes the clusters over: servers that still run (by their postmaster.pid) are adopted, the others
  // started again; a cluster whose creation was cut short is marked failed and its servers stopped; a
  // failover cut short is completed (its old primary is never started as a primary again).
  std::optional<std::string> loadState(std::string_view json) override;
  // Ends the background work (without waiting for ever), then stops every server (fast shutdown).
  void stop() override;

  // Waits until no background job runs or waits (for tests and the benchmark).
  void waitIdle();
  const std::string& dataDir() const { return settings_.dataDir; }
  // The user that clusters without one of their own run as (--pg-user as root, else none: the sandbox's).
  const std::optional<RunAs>& serverUser() const { return commands_.runAs(); }
  // The system user and the socket directory of a cluster (its own when the sandbox runs as root).
  std::optional<RunAs> clusterUser(const std::string& namespaceName, const std::string& name) const;
  std::string socketDirectoryOf(const std::string& namespaceName, const std::string& name) const;

 private:
  using Node = TopologyNode;
  using Clock = std::chrono::steady_clock;
  struct Cluster {
    kvr::v1::VexaCluster resource;  // its status is set by enter() alone
    Topology topology;
    Phase phase = Phase::Creating;
    std::optional<LocalMonitoring> monitoring;
    std::string version;
    std::string lastFailure;            // of a change that did not work out; shown until the next change
    std::string failover;               // what the last failover did
    int routerPort = 0;                 // of the query router; 0: none
    std::vector<BackupRecord> backups;  // oldest first
    std::optional<LocalBackupSchedule> schedule;
    std::optional<LocalFailoverIntent> intent;  // of a failover under way
    Clock::time_point healthyAt{};              // when the primary last answered as a writable primary
    bool probing = false;                       // a probe of the primary is out
    bool pgportGiven = false;        // the primary keeps the manifest's port or fails (set at its creation)
    std::vector<std::string> moves;  // servers moved to another port, for show until the next change
    std::map<int, int> movedPorts;   // new standbys of a scaling under way that moved: id -> port
    std::string osUser;              // its system user when it has one of its own (as root)
  };
  // Where a new cluster's data comes from besides initdb or kept data.
  struct Seed {
    std::string backupDir;                  // a backup of an earlier cluster of the name
    std::string method;                     // of that backup: krel or pgdump
    std::vector<std::string> outsideFiles;  // named by the request: a base-backup tar or pg_dump archives
  };
  using Key = std::pair<std::string, std::string>;  // namespace, name
  using Health = ::vexa::sandbox::Health;           // of the probe: writable, in recovery, or silent

  LocalEngine(LocalEngineSettings settings, PgCommands commands);

  Cluster* find(const Key& key);
  std::set<int> takenPorts() const;
  std::string saveStateLocked() const;
  std::optional<std::string> persistLocked();
  // Persists, and logs when that fails (for background work, whose change has happened already).
  void persistOrLog();
  void log(const std::string& line) const;
  // Queues background work of a cluster on its worker.
  void post(const Key& key, std::function<void()> job);
  bool stopping();

  // The one way a cluster changes phase (under the lock): checked against the phase table, shown in
  // status.state with `message`. A change the table does not allow is logged and not made.
  bool enter(const Key& key, Cluster& cluster, Phase phase, std::string message = {});
  // Why `operation` cannot start on the cluster now (the phase table, or the sandbox stopping), or nullopt.
  std::optional<std::string> admit(const Cluster& cluster, Operation operation, const std::string& name);
  // How the primary on `port` answers: writable, in recovery, or not within `deadline`.
  Health primaryHealth(const Key& key, int port, std::chrono::milliseconds deadline) const;
  // A change that needs the primary is refused while it does not answer as one; asked outside the lock.
  std::optional<std::string> primaryRefusal(const Key& key, const Node& primary) const;
  // Removes a server's data directory, or a tree holding some (a cluster's root), unless a server still
  // runs from it: nothing ever removes the data of a running server. The reason when it does not remove.
  std::optional<std::string> removeData(const Key& key, const std::string& path) const;
  // Moves a stopped server's data that is no longer wanted into the cluster's trash at once and removes it
  // in the background, so that the change waiting on it is done sooner; removes it in place when it cannot
  // be moved. The reason when neither works.
  std::optional<std::string> discard(const Key& key, const std::string& path);
  // Removes what the cluster's trash holds, on a worker of its own (a start finds what a stop left there).
  void emptyTrash(const Key& key);

  // The cluster's tools (local_engine_users.cpp): as its system user, through its socket directory. A
  // cluster without tools of its own yet (being created, or kept data) gets the engine's servers' user's.
  std::shared_ptr<const ClusterTools> toolsOf(const Key& key) const;
  std::shared_ptr<const ClusterTools> makeTools(const std::optional<RunAs>& user) const;
  void setTools(const Key& key, std::shared_ptr<const ClusterTools> tools);
  // Before anything of a new cluster is made (as root): the directories above it, its system user (found
  // again for kept data) and its socket directory; its tools and record follow. The reason when it fails.
  std::optional<std::string> prepareUser(const Key& key);
  // The tools of a stored cluster, by the user its record names (checked to be the cluster's own, or the
  // engine's servers' user); the reason when that user cannot be used.
  std::variant<std::shared_ptr<const ClusterTools>, std::string> storedTools(const Key& key,
                                                                             const std::string& osUser);
  // Once a cluster's data is gone: its socket directory and its system user go too (not while a process of
  // it runs). The reason when something stays.
  std::optional<std::string> retireUser(const Key& key);
  // Users of ours whose directory is gone (a data directory removed by hand) are removed at start.
  void sweepUsers() const;
  // Just before a server first starts: when another program took its port since the engine chose it, moves
  // it to another free port (`node` and the record follow) and says so in show; a primary whose port the
  // manifest gave (`movable` false) is not moved. The reason when it cannot start on a port of its own.
  std::optional<std::string> placeServer(const Key& key, Node& node, bool movable);

  // The background work; each takes the lock only to read and record.
  void build(Key key, bool reuseData, Seed seed);
  // Stops what a failed creation started and removes what it made; kept data it started from stays.
  void undoCreation(const Key& key, const std::vector<Node>& nodes, bool reuseData, const Seed& seed);
  // Makes and starts the new primary: from initdb, kept data (`reuseData`) or the seed; its directories
  // exist.
  std::optional<std::string> plant(const Key& key, const Node& primary, bool reuseData, const Seed& seed,
                                   const kvr::v1::VexaDatabaseSpec& spec);
  // Starts a primary whose data came from a base backup, replays to the target (the end of the backup when
  // empty) and waits for it to be promoted.
  std::optional<std::string> recover(const Key& key, const Node& primary, const std::string& targetTime);
  void runBackup(Key key, BackupRecord record, std::int64_t keep);
  void runRestore(Key key, BackupRecord backup, std::string targetTime);
  // Gives the stopped primary the backup's data (its own set aside) and starts it.
  std::optional<std::string> restorePrimary(const Key& key, const Node& primary, const BackupRecord& backup,
                                            const std::string& targetTime,
                                            const kvr::v1::VexaDatabaseSpec& spec,
                                            const std::optional<LocalMonitoring>& monitoring);
  // Starts the backups of schedules that are due.
  void runSchedules();
  // After a restart: a backup cut short is marked failed, a restore cut short gives the primary its data from
  // before back (revive then starts the servers and rebuilds nothing else).
  void settleCutShortBackups(const Key& key, Cluster& cluster);
  std::string nextBackupId();
  // The time up to which the archive holds WAL: the primary archives its current segment first when it runs.
  std::optional<std::int64_t> archiveEnd(const Key& key, int primaryPort, std::string& reason);
  // The line of show backups that tells how far back a point-in-time restore reaches, from `earliest`.
  std::string recoverableWindow(const Key& key, std::int64_t earliest, int primaryPort);
  // A refusal of the seed named by a create request, or the seed.
  std::variant<Seed, std::string> seedOf(const msgs::CreateClusterRequest& request, bool keptData);
  // The schedule of the manifest's backup section (none unless enabled with a schedule), or the refusal.
  static std::variant<std::optional<LocalBackupSchedule>, std::string> scheduleOf(
      const msgs::CreateClusterRequest& request);
  void rescale(Key key, std::vector<Node> added, std::vector<Node> removed, int target);
  // Makes, configures and starts a standby; the reason when it fails.
  std::optional<std::string> makeStandby(const Key& key, const Node& primary, const Node& standby,
                                         const std::string& replUser);
  std::optional<std::string> waitStreaming(const Key& key, const Node& primary,
                                           const std::vector<Node>& standbys);
  std::optional<std::string> configure(const Key& key, const Node& node, bool archive);
  // The manifest's roles and database on the primary; `version`, when given, receives the server's version.
  std::optional<std::string> setUpRoles(const Key& key, const Node& primary,
                                        const kvr::v1::VexaDatabaseSpec& spec,
                                        const std::optional<LocalMonitoring>& monitoring,
                                        std::string* version = nullptr);
  void stopNodes(const Key& key, const std::vector<Node>& nodes);
  // Ends the background work: the failover watcher, the schedules and the jobs under way.
  void stopWork();
  static std::string slotName(int index);
  // Drops the standby's replication slot on the primary, when there is one.
  std::optional<std::string> dropSlot(const Key& key, const Node& primary, int index);
  // Brings the recorded servers of a loaded cluster back (adopt or start), outside the lock; the work that
  // must follow (standbys to wait for, a failover to complete) is posted once the cluster is installed.
  std::function<void()> revive(const Key& key, Cluster& cluster, std::set<int>& recorded);
  // A standby that finds its port taken at a restart moves to a free one of the range, outside `recorded`
  // (the ports of every loaded cluster); the primary keeps its port, which the standbys name. The reason
  // when it stays.
  std::optional<std::string> moveStoppedStandby(const Key& key, Cluster& cluster, const Node& node,
                                                std::set<int>& recorded);
  // A server set up by an earlier sandbox may name another socket directory (all clusters once shared
  // DATA_DIR/run): its settings get its cluster's. Whether they changed (a running server must restart).
  bool pointSockets(const Key& key, int index);
  // Stops and removes the servers under the cluster's directory that it does not record (a standby that a
  // scaling cut short was making), and their slots.
  void removeStrays(const Key& key, Cluster& cluster);
  // The status as the servers tell it.
  kvr::v1::VexaClusterStatus observe(const Key& key, const Cluster& snapshot);
  std::string clusterName(const Key& key, int index) const;

  // High availability (local_engine_failover.cpp): a watcher probes the primary of every highly available
  // cluster, side by side, and fails over when one has not answered as a writable primary for
  // failoverAfter.
  static bool highlyAvailable(const kvr::v1::VexaDatabaseSpec& spec);
  void startWatch();
  void watchPrimaries();
  // Sends one probe of a cluster's primary, on a thread of its own; its answer is recorded in the cluster.
  void sendProbe(const Key& key, int port);
  void joinProbes(bool all);
  // Stores the intent and starts the failover; under the lock.
  void beginFailover(const Key& key, Cluster& cluster, const std::string& why);
  void failOver(Key key);
  enum class TakeOver { Promoted, Kept, Failed };
  // Fences the old primary and promotes the chosen standby (when the intent names none yet, the most
  // advanced, stored before it is promoted). Kept: the old primary keeps its place, `note` says why;
  // Failed: no primary is left, `note` says why.
  TakeOver takeOver(const Key& key, const Topology& topology, LocalFailoverIntent& intent, std::string& note);
  // Points the other standbys and the query router at the topology's new primary; the problems met.
  std::vector<std::string> repoint(const Key& key, const Topology& topology, int oldIndex);
  // The old primary comes back as a standby of the new one; ends the failover.
  void rebuildOldPrimary(Key key);
  // Commits on the primary wait for one standby (every name the cluster's servers can have).
  std::optional<std::string> requireSynchronous(const Key& key, int primaryPort);
  // Kept data starts again from node0: after a failover the primary's data directory changes places with it.
  void keepPrimaryAsNode0(const Key& key, int primaryIndex);

  // The query router (local_engine_router.cpp): PgBouncer in front of the primary.
  QueryRouter routerOf(const Key& key) const;
  // Starts it with the primary's users, or points a running one at the primary.
  std::optional<std::string> runRouter(const Key& key, int routerPort, int primaryPort);

  DataDirLock dataDirLock_;  // first, so that it is let go last
  LocalEngineSettings settings_;
  PgCommands commands_;        // the engine's servers' user's: clusters stored without a user of their own
  const std::string version_;  // of the installed server programs
  std::string pgbouncer_;      // the query router's program; empty when it is not installed
  std::mutex mutex_;
  std::map<Key, Cluster> clusters_;
  std::uint64_t uidCounter_ = 0;
  bool stopping_ = false;
  std::uint64_t backupCounter_ = 0;
  mutable std::mutex toolsMutex_;  // taken alone or after mutex_, never before it
  mutable std::map<Key, std::shared_ptr<const ClusterTools>> tools_;  // by cluster; {} holds the shared ones
  ClusterWorkers workers_;
  std::thread scheduler_;
  std::condition_variable wake_;  // the scheduler's
  struct Probe {
    Key key;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Probe> probes_;            // the watcher's alone
  std::unique_ptr<PeriodicTask> watch_;  // last: it calls into everything above
};

}  // namespace vexa::sandbox
