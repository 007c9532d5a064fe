#include "sandbox/engine/local/local_engine.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "operator/pkg/apis/kvr/v1/register.h"
#include "platform/codec/json.h"
#include "platform/codec/yaml_writer.h"
#include "platform/text/ascii.h"
#include "sandbox/engine/engine_answers.h"
#include "sandbox/engine/local/cron_schedule.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/engine/local/wal_archiving.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/cluster_users.h"
#include "sandbox/pg/failover.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"
#include "sandbox/program/seal.h"
#include "sandbox/text/log_text.h"

namespace vexa::sandbox {

using local::address;
using local::count;
using local::kSuperuser;
using local::nodeName;
using local::notFound;

namespace {

constexpr std::string_view kHidden = "(hidden)";

// Characters that pass unchanged through the configuration files and the commands the servers run
// (archive_command goes through a shell); the data directory is the administrator's choice, but one with
// spaces or quotes in its path would break those.
bool plainPath(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+@%,=").find(c) != std::string_view::npos;
  });
}

// The first directory above `path` that other users cannot pass through, or nullopt: each cluster's user
// must get down to its own directory.
std::optional<std::string> closedParent(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  for (;;) {
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return parent.string();
    if (parent == parent.root_path() || parent.empty()) return std::nullopt;
    parent = parent.parent_path();
  }
}

}  // namespace

const codec::RecordInfo& LocalNode::schema() {
  static const codec::RecordInfo info{"LocalNode",
                                      {
                                          codec::field<&LocalNode::Index>("Index"),
                                          codec::field<&LocalNode::Port>("Port"),
                                          codec::field<&LocalNode::Role>("Role"),
                                      }};
  return info;
}

const codec::RecordInfo& LocalMonitoring::schema() {
  static const codec::RecordInfo info{"LocalMonitoring",
                                      {
                                          codec::field<&LocalMonitoring::UserName>("UserName"),
                                          codec::field<&LocalMonitoring::Password>("Password"),
                                      }};
  return info;
}

const codec::RecordInfo& LocalFailoverIntent::schema() {
  static const codec::RecordInfo info{"LocalFailoverIntent",
                                      {
                                          codec::field<&LocalFailoverIntent::OldPrimary>("OldPrimary"),
                                          codec::field<&LocalFailoverIntent::Since>("Since"),
                                          codec::field<&LocalFailoverIntent::Chosen>("Chosen"),
                                          codec::field<&LocalFailoverIntent::NewPrimary>("NewPrimary"),
                                      }};
  return info;
}

const codec::RecordInfo& LocalCluster::schema() {
  static const codec::RecordInfo info{"LocalCluster",
                                      {
                                          codec::field<&LocalCluster::Resource>("Resource"),
                                          codec::field<&LocalCluster::Nodes>("Nodes"),
                                          codec::field<&LocalCluster::NextNodeId>("NextNodeId"),
                                          codec::field<&LocalCluster::FailoverIntent>("FailoverIntent"),
                                          codec::field<&LocalCluster::Monitoring>("Monitoring"),
                                          codec::field<&LocalCluster::Version>("Version"),
                                          codec::field<&LocalCluster::Failover>("Failover"),
                                          codec::field<&LocalCluster::RouterPort>("RouterPort"),
                                          codec::field<&LocalCluster::Backups>("Backups"),
                                          codec::field<&LocalCluster::Schedule>("Schedule"),
                                          codec::field<&LocalCluster::OsUser>("OsUser"),
                                      }};
  return info;
}

const codec::RecordInfo& LocalState::schema() {
  static const codec::RecordInfo info{"LocalState",
                                      {
                                          codec::field<&LocalState::UidCounter>("UidCounter"),
                                          codec::field<&LocalState::BackupCounter>("BackupCounter"),
                                          codec::field<&LocalState::Clusters>("Clusters"),
                                      }};
  return info;
}

std::variant<std::unique_ptr<LocalEngine>, std::string> LocalEngine::make(LocalEngineSettings settings) {
  std::string reason;
  const auto bindir = findPgBindir(settings.pgBindir, reason);
  if (!bindir) return reason;
  std::optional<RunAs> runAs;
  if (::geteuid() == 0) {
    runAs = lookupUser(settings.pgUser, reason);
    if (!runAs) return "the database servers cannot run as root, and " + reason + " (give --pg-user)";
    if (runAs->uid == 0) return "the database servers cannot run as root: give --pg-user another user";
  }
  if (settings.dataDir.empty()) return std::string("no data directory given");
  std::error_code error;
  const std::filesystem::path absolute =
      std::filesystem::absolute(settings.dataDir, error).lexically_normal();
  if (error) return "data directory " + settings.dataDir + ": " + error.message();
  // Its real path, links of the operator's resolved once here: from now on every path in the tree is walked
  // without following any link, since the servers' users can plant them there.
  const std::filesystem::path real = std::filesystem::weakly_canonical(absolute, error);
  if (error) return "data directory " + absolute.string() + ": " + error.message();
  settings.dataDir = real.string();
  while (settings.dataDir.size() > 1 && settings.dataDir.back() == '/') settings.dataDir.pop_back();
  if (!plainPath(settings.dataDir)) {
    return "data directory " + settings.dataDir +
           ": its path may hold only letters, digits and / . _ - + @ % , = (the servers' settings and "
           "archive "
           "command carry it)";
  }
  // A Unix socket's path has at most 107 bytes; as root the sockets lie one directory (a user's name) deeper.
  const std::string socketDir =
      runAs ? socketDirectory(settings.dataDir,
                              std::string(std::max(kClusterUserNameMax, runAs->name.size()), 'x'))
            : socketDirectory(settings.dataDir);
  constexpr std::string_view kSocketFile = "/.s.PGSQL.65535";
  if (socketDir.size() + kSocketFile.size() > 107) {
    return "data directory " + settings.dataDir +
           ": its path is too long for the servers' Unix sockets (at most " +
           std::to_string(107 - kSocketFile.size() - (socketDir.size() - settings.dataDir.size())) +
           " characters)";
  }
  // As root: the data directory and the socket directory are root's, and only passed through by the
  // clusters' users, each of whom owns its own directories below.
  const std::optional<RunAs> owner = runAs ? std::optional<RunAs>(rootUser()) : std::nullopt;
  const unsigned mode = runAs ? 0711 : 0700;
  if (auto failure = makePrivateDirectory(settings.dataDir, owner, mode))
    return "data directory: " + *failure;
  if (auto closed = runAs ? closedParent(settings.dataDir) : std::nullopt) {
    // Typical for a directory under /root or a private temporary directory of root's. Opening those up is not
    // the sandbox's call to make.
    return "data directory " + settings.dataDir + " cannot be reached by the users that run the database " +
           "servers: " + *closed +
           " does not let other users through (a private directory of root's such as /root or a private "
           "/tmp). Give --data-dir a directory that every user can pass through, such as one under /var/lib "
           "or /srv";
  }
  if (auto failure = makePrivateDirectory(socketDirectory(settings.dataDir), owner, mode)) {
    return "socket directory: " + *failure;
  }
  // The socket directory of the clusters that run as the servers' user (stored before clusters had users of
  // their own).
  if (runAs) {
    if (auto failure = makePrivateDirectory(socketDirectory(settings.dataDir, runAs->name), runAs)) {
      return "socket directory: " + *failure;
    }
  }
  if (auto failure = installWalProgram(settings.dataDir)) return *failure;
  DataDirLock lock;  // before any cluster is touched
  if (auto failure = lock.take(settings.dataDir)) return *failure;
  PgCommands commands(*bindir, runAs);
  std::unique_ptr<LocalEngine> engine(new LocalEngine(std::move(settings), std::move(commands)));
  engine->dataDirLock_ = std::move(lock);
  if (runAs) engine->sweepUsers();
  return engine;
}

LocalEngine::LocalEngine(LocalEngineSettings settings, PgCommands commands)
    : settings_(std::move(settings)), commands_(std::move(commands)), version_(commands_.version()) {
  std::string missing;
  pgbouncer_ = findPgbouncer(missing).value_or("");
  startWatch();
  // The sandbox takes SIGTERM and SIGINT in one waiting thread, but makes the engine before it blocks them:
  // the scheduler (and the backups it starts) must not take one, whose default action ends the process with
  // the servers running.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  scheduler_ = std::thread([this] { runSchedules(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LocalEngine::~LocalEngine() { stopWork(); }

void LocalEngine::stopWork() {
  // First, so that no failover starts while the servers stop.
  if (watch_) watch_->stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  // Jobs under way see stopping_ between their steps; the program a job waits for (a copy, a load) is ended
  // here, or it would hold up the stop until its own end.
  terminateChildren();
  workers_.stop();
  joinProbes(true);
}

void LocalEngine::stop() {
  stopWork();
  std::vector<std::pair<Key, std::vector<Node>>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, cluster] : clusters_) all.emplace_back(key, cluster.topology.nodes());
  }
  for (const auto& [key, nodes] : all) {
    routerOf(key).stop();
    stopNodes(key, nodes);
  }
  dataDirLock_ = DataDirLock();  // nothing more is done in the directory: the next sandbox may have it
}

void LocalEngine::log(const std::string& line) const {
  // Every engine line passes here once: what programs printed and file names the servers' user chose must
  // not forge a line or drive the terminal that shows the log.
  if (settings_.log) settings_.log(escapedForLog(line));
}

std::string LocalEngine::clusterName(const Key& key, int index) const {
  return key.first + "/" + key.second + "/node" + std::to_string(index);
}

LocalEngine::Cluster* LocalEngine::find(const Key& key) {
  const auto found = clusters_.find(key);
  return found == clusters_.end() ? nullptr : &found->second;
}

std::set<int> LocalEngine::takenPorts() const {
  std::set<int> taken;
  for (const auto& [key, cluster] : clusters_) {
    for (const Node& node : cluster.topology.nodes()) taken.insert(node.port);
    if (cluster.routerPort != 0) taken.insert(cluster.routerPort);
  }
  return taken;
}

std::string LocalEngine::saveState() {
  std::lock_guard lock(mutex_);
  return saveStateLocked();
}

std::string LocalEngine::saveStateLocked() const {
  LocalState state{.UidCounter = static_cast<std::int64_t>(uidCounter_),
                   .BackupCounter = static_cast<std::int64_t>(backupCounter_),
                   .Clusters = std::vector<LocalCluster>{}};
  for (const auto& [key, cluster] : clusters_) {
    LocalCluster& stored = state.Clusters->emplace_back();
    stored.Resource = cluster.resource;
    stored.Nodes = std::vector<LocalNode>{};
    for (const Node& node : cluster.topology.nodes())
      stored.Nodes->push_back({node.index, node.port, node.role});
    stored.NextNodeId = cluster.topology.nextId();
    stored.FailoverIntent = cluster.intent;
    stored.Monitoring = cluster.monitoring;
    stored.Version = cluster.version;
    stored.Failover = cluster.failover;
    stored.RouterPort = cluster.routerPort;
    stored.Backups = cluster.backups;
    stored.Schedule = cluster.schedule;
    stored.OsUser = cluster.osUser;
  }
  return codec::writeJson(state);
}

std::optional<std::string> LocalEngine::persistLocked() {
  if (!settings_.persist) return std::nullopt;
  return settings_.persist(saveStateLocked());
}

void LocalEngine::persistOrLog() {
  if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
}

void LocalEngine::post(const Key& key, std::function<void()> job) {
  if (!workers_.post(key.first + "/" + key.second, std::move(job))) {
    log("cluster " + key.second + " in " + key.first +
        ": the sandbox is stopping; the work left is done at its next start");
  }
}

void LocalEngine::waitIdle() { workers_.waitIdle(); }

bool LocalEngine::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool LocalEngine::enter(const Key& key, Cluster& cluster, Phase phase, std::string message) {
  if (cluster.phase != phase && !mayEnter(cluster.phase, phase)) {
    log("cluster " + key.second + " in " + key.first + ": no change from " +
        std::string(phaseName(cluster.phase)) + " to " + std::string(phaseName(phase)));
    return false;
  }
  // The watcher gives a primary its full time from the moment the cluster runs again.
  if (phase == Phase::Running && cluster.phase != Phase::Running) cluster.healthyAt = Clock::now();
  cluster.phase = phase;
  cluster.resource.Status = status(std::string(phaseName(phase)), std::move(message));
  return true;
}

std::optional<std::string> LocalEngine::admit(const Cluster& cluster, Operation operation,
                                              const std::string& name) {
  if (stopping_) return std::string("the sandbox is stopping");
  return phaseRefusal(cluster.phase, operation, name);
}

LocalEngine::Health LocalEngine::primaryHealth(const Key& key, int port,
                                               std::chrono::milliseconds deadline) const {
  // Over libpq in this process: a hung server costs the deadline, never more, and no program is forked.
  return toolsOf(key)->queries.probe(port, deadline);
}

std::optional<std::string> LocalEngine::primaryRefusal(const Key& key, const Node& primary) const {
  const std::string which = "the primary of cluster " + key.second + " (" + nodeName(primary.index) + " on " +
                            address(primary.port) + ")";
  switch (primaryHealth(key, primary.port, local::kPrimaryProbe)) {
    case Health::Writable:
      return std::nullopt;
    case Health::InRecovery:
      return which + " does not take writes: try again when it does";
    case Health::Silent:
      break;
  }
  return which + " does not answer: try again when it does";
}

namespace {

// Why the data in `dir` must stay: a server runs from it (its postmaster.pid names a live process, as the
// cluster's user, who alone may read it); nullopt when none does.
std::optional<std::string> serverRunsFrom(const ClusterTools& tools, const std::string& dir) {
  EntryType pid = EntryType::Missing;
  if (entryType(dir + "/postmaster.pid", pid) || pid == EntryType::Missing || !tools.commands.running(dir))
    return std::nullopt;
  return "a server still runs from " + dir + ": its data is not removed";
}

}  // namespace

std::optional<std::string> LocalEngine::removeData(const Key& key, const std::string& path) const {
  const auto tools = toolsOf(key);
  std::vector<std::string> dirs{path};
  std::vector<TreeEntry> entries;
  EntryType type = EntryType::Missing;
  if (auto failure = entryType(path, type)) return failure;
  if (type == EntryType::Directory) {
    if (auto failure = listDirectory(path, entries)) return failure;
  }
  for (const TreeEntry& entry : entries) {
    if (entry.type == EntryType::Directory) dirs.push_back(path + "/" + entry.name);
  }
  for (const std::string& dir : dirs) {
    if (auto runs = serverRunsFrom(*tools, dir)) return runs;
  }
  return removeTree(path);
}

std::optional<std::string> LocalEngine::discard(const Key& key, const std::string& path) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string name = path.substr(path.rfind('/') + 1);
  static std::atomic<std::uint64_t> discarded{0};
  const std::string binned = layout.trash() + "/" + name + "-" + std::to_string(unixMilliseconds()) + "-" +
                             std::to_string(++discarded);
  const auto tools = toolsOf(key);
  if (auto runs = serverRunsFrom(*tools, path)) return runs;
  std::optional<std::string> unmoved = makePrivateDirectory(layout.trash(), tools->user());
  if (!unmoved) unmoved = renameInTree(path, binned);
  if (unmoved) {
    log("cluster " + key.second + " in " + key.first + ": " + *unmoved + "; removing it in place");
    return removeData(key, path);
  }
  emptyTrash(key);
  return std::nullopt;
}

void LocalEngine::emptyTrash(const Key& key) {
  // Its own worker: the cluster's next change does not wait for the disk to let go of old data.
  workers_.post("trash of " + key.first + "/" + key.second, [this, key] {
    const ClusterLayout layout(settings_.dataDir, key.first, key.second);
    std::vector<TreeEntry> entries;
    listDirectory(layout.trash(), entries);  // none when there is no trash (or a link in its place)
    for (const TreeEntry& entry : entries) {
      if (stopping()) return;
      if (auto kept = removeData(key, layout.trash() + "/" + entry.name)) log(*kept);
    }
  });
}

std::optional<kvr::v1::VexaCluster> LocalEngine::resource(const std::string& namespaceName,
                                                          const std::string& name) {
  std::lock_guard lock(mutex_);
  Cluster* cluster = find({namespaceName, name});
  if (!cluster) return std::nullopt;
  return cluster->resource;
}

kvr::v1::VexaClusterStatus LocalEngine::observe(const Key& key, const Cluster& snapshot) {
  const std::string& recorded = snapshot.resource.Status.State.value;
  if (recorded != "running") return snapshot.resource.Status;
  std::vector<std::string> parts;
  bool healthy = true;
  const std::vector<Node> nodes = snapshot.topology.nodes();
  const Node& primary = nodes.front();
  const auto tools = toolsOf(key);
  std::string reason;
  const auto replication =
      tools->queries.query(primary.port,
                           "SELECT application_name, state, COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), "
                           "replay_lsn)::bigint::text, "
                           "'unknown') FROM pg_stat_replication",
                           reason);
  if (replication) {
    parts.push_back("primary " + address(primary.port) + " running" +
                    (snapshot.version.empty() ? "" : " PostgreSQL " + snapshot.version));
  } else {
    healthy = false;
    parts.push_back("primary " + address(primary.port) + " not answering");
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Node& standby = nodes[i];
    std::string part = "standby " + std::to_string(standby.index) + " " + address(standby.port);
    const std::string name = clusterName(key, standby.index);
    // The primary's row for the standby; none when the primary did not answer.
    std::optional<std::vector<std::string>> row;
    for (std::size_t r = 0; replication && r < replication->size(); ++r) {
      if ((*replication)[r].size() == 3 && (*replication)[r][0] == name) row = (*replication)[r];
    }
    if (row && (*row)[1] == "streaming") {
      part += " streaming, lag " + (*row)[2] + " bytes";
    } else if (tools->queries.accepts(standby.port)) {
      healthy = false;
      part += " running, " + (row ? (*row)[1] : std::string("not streaming"));
    } else {
      healthy = false;
      part += " not answering";
    }
    parts.push_back(part);
  }
  if (replication && snapshot.resource.Spec.Database.Spec.EnableArchiveMode == "Yes") {
    const auto archiver = tools->queries.query(primary.port, kArchiverQuery, reason);
    const auto health = archiver && archiver->size() == 1 ? archiverHealth(archiver->front()) : std::nullopt;
    if (health) {
      parts.push_back(describeArchiver(*health));
      if (health->failing) healthy = false;
    }
  }
  if (!snapshot.lastFailure.empty()) parts.push_back(snapshot.lastFailure);
  for (const std::string& move : snapshot.moves) parts.push_back(move);
  if (snapshot.routerPort != 0) {
    parts.push_back("query router " + address(snapshot.routerPort) +
                    (routerOf(key).running() ? " running" : " not running"));
  }
  if (!snapshot.failover.empty()) parts.push_back(snapshot.failover);
  std::string message;
  for (const std::string& part : parts) message += (message.empty() ? "" : "; ") + part;
  return status(healthy ? "running" : "degraded", message);
}

msgs::ClusterResponse LocalEngine::show(const msgs::ShowClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  const Key key{header.Namespace, header.Name};
  Cluster snapshot;
  {
    std::lock_guard lock(mutex_);
    Cluster* cluster = find(key);
    if (!cluster) return refusal(notFound(header.Name, header.Namespace));
    snapshot = *cluster;
  }
  const std::string format = text::lowerAscii(request.OutputFormat);
  if (format != "yaml" && format != "json") {
    return refusal("unsupported output format " + request.OutputFormat + " (yaml or json)");
  }
  // The servers are asked without the lock: a slow answer holds up no other request.
  kvr::v1::VexaCluster shown = snapshot.resource;
  if (snapshot.phase == Phase::Running) shown.Status = observe(key, snapshot);
  kvr::v1::VexaDatabaseSpec& database = shown.Spec.Database.Spec;
  for (std::string* secret : {&database.Password, &database.CorvanPassword, &database.ReplPassword}) {
    if (!secret->empty()) *secret = kHidden;
  }
  msgs::ClusterResponse response =
      format == "yaml" ? ok(codec::writeYamlLines(shown)) : ok({codec::writeJson(shown)});
  if (request.GetCredentials && snapshot.monitoring) {
    response.Credentials = msgs::Credentials{
        .Username = seal(textBytes(snapshot.monitoring->UserName), settings_.credentialPassphrase),
        .Password = seal(textBytes(snapshot.monitoring->Password), settings_.credentialPassphrase)};
  }
  return response;
}

msgs::ClusterResponse LocalEngine::remove(const msgs::DeleteClusterRequest& request) {
  const Key key{request.Namespace, request.Name};
  for (const auto& [what, name] : {std::pair{"namespace", &request.Namespace}, {"cluster", &request.Name}}) {
    if (auto refused = checkDirectoryName(what, *name)) return refusal(*refused);
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  std::vector<Node> nodes;
  Phase before = Phase::Running;
  bool recorded = true;
  {
    std::lock_guard lock(mutex_);
    Cluster* cluster = find(key);
    if (cluster) {
      if (auto refused = admit(*cluster, Operation::Delete, request.Name)) return refusal(*refused);
      before = cluster->phase;
      enter(key, *cluster, Phase::Deleting, "stopping the servers");
      nodes = cluster->topology.nodes();
    } else {
      recorded = false;
    }
  }
  if (!recorded) {
    // A repeated delete (the client retries after a lost answer) finds nothing and still succeeds; data kept
    // by an earlier delete goes when -d asks for it.
    EntryType kept = EntryType::Missing;
    if (request.DeleteData) {
      if (auto failure = entryType(layout.root(), kept)) return refusal(*failure);
    }
    if (kept != EntryType::Missing) {
      // The kept data's own user checks what runs from it, and goes with it.
      if (auto found = findClusterUser(systemUsers(), layout.root(), key.first, key.second)) {
        std::string reason;
        if (auto user = lookupUser(found->name, reason)) setTools(key, makeTools(user));
      }
      if (auto failure = removeData(key, layout.root())) return refusal(*failure);
      std::vector<std::string> lines{"Kept data of cluster " + request.Name + " deleted"};
      if (auto userKept = retireUser(key)) lines.push_back(*userKept);
      return ok(std::move(lines));
    }
    return ok(
        {"Cluster " + request.Name + " not found in namespace " + request.Namespace + ", nothing to delete"});
  }
  routerOf(key).stop();
  stopNodes(key, nodes);
  if (!request.DeleteData && nodes.front().index != 0) keepPrimaryAsNode0(key, nodes.front().index);
  std::vector<std::string> lines{"Cluster " + request.Name + " deleted: " +
                                 count(static_cast<std::int64_t>(nodes.size()), "server") + " stopped"};
  {
    std::lock_guard lock(mutex_);
    Cluster removed = std::move(clusters_[key]);
    clusters_.erase(key);
    if (auto failure = persistLocked()) {
      Cluster& back = clusters_[key] = std::move(removed);
      enter(key, back, before == Phase::Failed ? Phase::Failed : Phase::Running,
            back.resource.Status.Message);
      return refusal(
          "cluster " + request.Name +
          " was stopped but its deletion could not be stored (it starts again with the sandbox): " +
          *failure);
    }
  }
  if (request.DeleteData) {
    if (auto failure = removeData(key, layout.root())) {
      lines.push_back("Its data could not be deleted: " + *failure);
    } else {
      lines.push_back("Data of cluster " + request.Name + " deleted");
      if (auto kept = retireUser(key)) lines.push_back(*kept);
    }
  } else {
    lines.push_back("Data of cluster " + request.Name + " kept in " + layout.root() +
                    " (create --restore-data starts from it)");
  }
  return ok(std::move(lines));
}

}  // namespace vexa::sandbox
