#include "sandbox/engine/local/local_engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "operator/pkg/apis/kvr/v1/register.h"
#include "platform/codec/json.h"
#include "platform/text/ascii.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/engine/engine_answers.h"
#include "sandbox/pg/failover.h"
#include "sandbox/engine/local/cron_schedule.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/roles.h"
#include "sandbox/program/seal.h"
#include "sandbox/pg/sql_text.h"
#include "platform/codec/yaml_writer.h"

namespace vexa::sandbox {

namespace {

constexpr std::string_view kSuperuser = "corvan";
constexpr std::string_view kMonitorUser = "zelmo";
constexpr std::string_view kMadeUpReplUser = "replicator";
constexpr std::string_view kHidden = "(hidden)";
constexpr int kMaxStandbys = 16;
constexpr auto kStreamingWait = std::chrono::seconds(60);

std::string notFound(const std::string& name, const std::string& namespaceName) {
  return "cluster " + name + " not found in namespace " + namespaceName;
}

std::string count(std::int64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// Characters that pass unchanged through the configuration files and the commands the servers run
// (archive_command goes through a shell); the data directory is the administrator's choice, but one with
// spaces or quotes in its path would break those.
bool plainPath(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+@%,=").find(c) != std::string_view::npos;
  });
}

bool hasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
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

const codec::RecordInfo& LocalCluster::schema() {
  static const codec::RecordInfo info{"LocalCluster",
                                      {
                                          codec::field<&LocalCluster::Resource>("Resource"),
                                          codec::field<&LocalCluster::Nodes>("Nodes"),
                                          codec::field<&LocalCluster::Monitoring>("Monitoring"),
                                          codec::field<&LocalCluster::Version>("Version"),
                                          codec::field<&LocalCluster::Failover>("Failover"),
                                          codec::field<&LocalCluster::RouterPort>("RouterPort"),
                                          codec::field<&LocalCluster::Backups>("Backups"),
                                          codec::field<&LocalCluster::Schedule>("Schedule"),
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
  const std::filesystem::path absolute = std::filesystem::absolute(settings.dataDir, error).lexically_normal();
  if (error) return "data directory " + settings.dataDir + ": " + error.message();
  settings.dataDir = absolute.string();
  while (settings.dataDir.size() > 1 && settings.dataDir.back() == '/') settings.dataDir.pop_back();
  if (!plainPath(settings.dataDir)) {
    return "data directory " + settings.dataDir +
           ": its path may hold only letters, digits and / . _ - + @ % , = (the servers' settings and archive "
           "command carry it)";
  }
  // A Unix socket's path has at most 107 bytes.
  if (socketDirectory(settings.dataDir).size() + std::string_view("/.s.PGSQL.65535").size() > 107) {
    return "data directory " + settings.dataDir + ": its path is too long for the servers' Unix sockets "
           "(at most 82 characters)";
  }
  if (auto failure = makePrivateDirectory(settings.dataDir, runAs)) return "data directory: " + *failure;
  if (runAs && !userCanWrite(*runAs, settings.dataDir)) {
    // Typical for a directory under /root or a private temporary directory of root's: the servers' user
    // cannot pass one of the parents. Opening those up is not the sandbox's call to make.
    return "data directory " + settings.dataDir + " cannot be reached by user " + runAs->name +
           ", who runs the database servers: a parent directory does not let that user through (a private "
           "directory of root's such as /root or a private /tmp). Give --data-dir a directory that " +
           runAs->name + " can reach, such as one under /var/lib or /srv";
  }
  if (auto failure = makePrivateDirectory(socketDirectory(settings.dataDir), runAs)) {
    return "socket directory: " + *failure;
  }
  DataDirLock lock;  // before any cluster is touched
  if (auto failure = lock.take(settings.dataDir)) return *failure;
  PgCommands commands(*bindir, runAs);
  std::unique_ptr<LocalEngine> engine(new LocalEngine(std::move(settings), std::move(commands)));
  engine->dataDirLock_ = std::move(lock);
  return engine;
}

LocalEngine::LocalEngine(LocalEngineSettings settings, PgCommands commands)
    : settings_(std::move(settings)),
      commands_(std::move(commands)),
      queries_(commands_, socketDirectory(settings_.dataDir), std::string(kSuperuser)),
      version_(commands_.version()),
      backupStore_(commands_, queries_, socketDirectory(settings_.dataDir), std::string(kSuperuser)) {
  std::string missing;
  pgbouncer_ = findPgbouncer(missing).value_or("");
  startWatch();
  // The sandbox takes SIGTERM and SIGINT in one waiting thread, but makes the engine before it blocks them: the
  // scheduler (and the backups it starts) must not take one, whose default action ends the process with the
  // servers running.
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
  terminateChildren();  // a job's program under way (a copy, a load) would hold up the stop until its end
  wake_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  for (std::thread& job : jobs_) {
    if (job.joinable()) job.join();
  }
}

void LocalEngine::log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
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
    for (const Node& node : cluster.nodes) taken.insert(node.port);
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
    for (const Node& node : cluster.nodes) stored.Nodes->push_back({node.index, node.port, node.role});
    stored.Monitoring = cluster.monitoring;
    stored.Version = cluster.version;
    stored.Failover = cluster.failover;
    stored.RouterPort = cluster.routerPort;
    stored.Backups = cluster.backups;
    stored.Schedule = cluster.schedule;
  }
  return codec::writeJson(state);
}

std::optional<std::string> LocalEngine::persistLocked() {
  if (!settings_.persist) return std::nullopt;
  return settings_.persist(saveStateLocked());
}

void LocalEngine::launch(std::function<void()> job) {
  ++running_;
  jobs_.emplace_back([this, job = std::move(job)] {
    job();
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  });
}

void LocalEngine::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

msgs::ClusterResponse LocalEngine::create(const msgs::CreateClusterRequest& request) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  for (const auto& [what, name] : {std::pair{"namespace", &request.Namespace}, {"cluster", &request.Name}}) {
    if (auto refused = checkDirectoryName(what, *name)) return refusal(*refused);
  }
  if (database.Image.empty()) return refusal("database image of cluster " + request.Name + " is empty");
  if (database.ImageTag.empty()) return refusal("database imageTag of cluster " + request.Name + " is empty");
  if (database.StandbyCount < 0 || database.StandbyCount > kMaxStandbys) {
    return refusal("standbyCount " + std::to_string(database.StandbyCount) + " of cluster " + request.Name +
                   ": the local engine runs 0 to " + std::to_string(kMaxStandbys) + " standbys");
  }
  if (database.PgPort < 0 || database.PgPort > 65535) {
    return refusal("pgport " + std::to_string(database.PgPort) + " of cluster " + request.Name +
                   " is not a port");
  }
  // libpq's password file, which the standbys read, is line-based.
  if (hasLineBreak(database.ReplPassword) || hasLineBreak(database.ReplUser)) {
    return refusal("replUser and replPassword of cluster " + request.Name + " may not hold line breaks");
  }
  if (highlyAvailable(database) && database.StandbyCount < 2) {
    return refusal("cluster " + request.Name + ": enableHAMode Yes needs at least 2 standbys (standbyCount " +
                   std::to_string(database.StandbyCount) +
                   "): commits wait for one standby, and a failover must leave the new primary one to wait for");
  }
  if (auto refused = checkInitdbOptions(splitOptions(database.InitdbOpts))) {
    return refusal("cluster " + request.Name + ": " + *refused);
  }
  const Key key{request.Namespace, request.Name};
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);

  std::lock_guard lock(mutex_);
  if (stopping_) return refusal("the sandbox is stopping");
  if (find(key)) return refusal("cluster " + request.Name + " already exists in namespace " + request.Namespace);
  // Data kept by a delete without -d is used only when asked for, and never overwritten.
  const bool kept = std::filesystem::exists(layout.node(0) + "/PG_VERSION");
  if (kept && !database.RestoreData) {
    return refusal("the data of an earlier cluster " + request.Name + " in namespace " + request.Namespace +
                   " is kept in " + layout.root() +
                   ": create with --restore-data to start from it, or delete the cluster with -d to remove it");
  }
  const auto schedule = scheduleOf(request);
  if (auto* refused = std::get_if<std::string>(&schedule)) return refusal("cluster " + request.Name + ": " + *refused);
  auto seeded = seedOf(request, kept);
  if (auto* refused = std::get_if<std::string>(&seeded)) return refusal("cluster " + request.Name + ": " + *refused);
  Seed seed = std::move(std::get<Seed>(seeded));

  std::set<int> taken = takenPorts();
  std::vector<Node> nodes;
  const auto primaryPort = choosePort(database.PgPort, settings_.ports, taken);
  if (!primaryPort) {
    return refusal("no free port for the primary of cluster " + request.Name + " in " +
                   std::to_string(settings_.ports.first) + "-" + std::to_string(settings_.ports.last));
  }
  taken.insert(*primaryPort);
  nodes.push_back({0, *primaryPort, "primary"});
  for (int i = 1; i <= database.StandbyCount; ++i) {
    const auto port = choosePort(0, settings_.ports, taken);
    if (!port) {
      return refusal("no free port for standby " + std::to_string(i) + " of cluster " + request.Name + " in " +
                     std::to_string(settings_.ports.first) + "-" + std::to_string(settings_.ports.last));
    }
    taken.insert(*port);
    nodes.push_back({i, *port, "standby"});
  }

  std::optional<int> routerPort;
  if (request.Spec.QueryRouter.Enabled) {
    std::string missing;
    if (pgbouncer_.empty()) {
      findPgbouncer(missing);
      return refusal("cluster " + request.Name + ": " + missing);
    }
    routerPort = choosePort(0, settings_.ports, taken);
    if (!routerPort) {
      return refusal("no free port for the query router of cluster " + request.Name + " in " +
                     std::to_string(settings_.ports.first) + "-" + std::to_string(settings_.ports.last));
    }
  }

  Cluster& cluster = clusters_[key];
  cluster.routerPort = routerPort.value_or(0);
  kvr::v1::VexaCluster& resource = cluster.resource;
  resource = newClusterResource(request, ++uidCounter_, std::chrono::system_clock::now());
  kvr::v1::VexaDatabaseSpec& stored = resource.Spec.Database.Spec;
  stored.PgPort = *primaryPort;
  if (stored.ReplUser.empty()) stored.ReplUser = kMadeUpReplUser;
  if (stored.ReplPassword.empty()) stored.ReplPassword = randomAlphanumeric(24);
  resource.Status = status("creating", kept ? "starting from the kept data" : "initialising the primary");
  cluster.nodes = nodes;
  if (database.EnableMonitorMode == "Yes") {
    cluster.monitoring = LocalMonitoring{std::string(kMonitorUser), randomAlphanumeric(24)};
  }
  cluster.busy = true;
  cluster.schedule = std::get<std::optional<LocalBackupSchedule>>(schedule);
  // Backups that a former cluster of the name kept are this one's to restore from.
  if (database.RestoreData) cluster.backups = BackupStore::recorded(layout.backups());
  if (!seed.backupDir.empty()) resource.Status.Message = "starting from backup " + seed.backupDir;
  if (!seed.outsideFiles.empty()) resource.Status.Message = "starting from " + seed.outsideFiles.front();
  if (auto failure = persistLocked()) {
    clusters_.erase(key);
    return refusal("cluster " + request.Name + " was not created: the change could not be stored: " + *failure);
  }

  std::vector<std::string> lines{"Creating cluster " + request.Name + " in namespace " + request.Namespace +
                                 ": image " + database.Image + ":" + database.ImageTag + " (recorded), " +
                                 count(database.StandbyCount, "standby") + ", PostgreSQL " + version_ +
                                 " on this machine"};
  std::string primaryLine = "Primary on " + address(*primaryPort);
  if (database.PgPort != 0 && database.PgPort != *primaryPort) {
    primaryLine += " (pgport " + std::to_string(database.PgPort) + " is taken)";
  }
  lines.push_back(primaryLine);
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    lines.push_back("Standby " + std::to_string(i) + " on " + address(nodes[i].port));
  }
  if (kept) lines.push_back("Starting from the data kept in " + layout.root());
  if (routerPort) lines.push_back("Query router (PgBouncer) on " + address(*routerPort));
  if (highlyAvailable(database)) {
    lines.push_back("High availability: commits wait for one standby; a standby takes over when the primary "
                    "stops answering");
  }
  if (!seed.backupDir.empty()) lines.push_back("Starting from backup " + seed.backupDir);
  for (const std::string& file : seed.outsideFiles) lines.push_back("Starting from " + file);
  if (cluster.schedule) {
    lines.push_back("Scheduled backups at '" + cluster.schedule->Cron + "', keeping " +
                    std::to_string(cluster.schedule->Keep) + ", next run " + localMinute(cluster.schedule->NextAt));
  }
  msgs::ClusterResponse response = ok(std::move(lines));
  if (cluster.monitoring) {
    response.Results->push_back("Monitoring enabled");
    response.Credentials = msgs::Credentials{
        .Username = seal(textBytes(cluster.monitoring->UserName), settings_.credentialPassphrase),
        .Password = seal(textBytes(cluster.monitoring->Password), settings_.credentialPassphrase)};
  }
  launch([this, key, kept, seed] { build(key, kept, seed); });
  return response;
}

std::optional<std::string> LocalEngine::configure(const Key& key, const Node& node, bool archive) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  {
    // A standby of a highly available cluster may become its primary, which then archives as the first
    // did; archive_mode alone does nothing on a standby.
    std::lock_guard lock(mutex_);
    const Cluster* cluster = find(key);
    if (cluster && highlyAvailable(cluster->resource.Spec.Database.Spec) &&
        cluster->resource.Spec.Database.Spec.EnableArchiveMode == "Yes") {
      archive = true;
    }
  }
  std::string config = "\n# Set by vexa-sandbox: this server is reachable on 127.0.0.1 and its private socket "
                       "directory only.\n";
  config += "listen_addresses = '127.0.0.1'\n";
  config += "port = " + std::to_string(node.port) + "\n";
  config += "unix_socket_directories = " + configValue(socketDirectory(settings_.dataDir)) + "\n";
  config += "unix_socket_permissions = 0700\n";
  config += "password_encryption = 'scram-sha-256'\n";
  config += "cluster_name = " + configValue(clusterName(key, node.index)) + "\n";
  config += "max_wal_senders = " + std::to_string(kMaxStandbys + 4) + "\n";
  config += "hot_standby = on\n";
  if (archive) {
    config += "archive_mode = on\n";
    config += "archive_command = " +
              configValue("test ! -f " + layout.archive() + "/%f && cp %p " + layout.archive() + "/%f") + "\n";
  } else {
    config += "archive_mode = off\n";
  }
  return appendToFile(layout.node(node.index) + "/postgresql.conf", config);
}

std::optional<std::string> LocalEngine::setUpRoles(const Key& /*key*/, const Node& primary,
                                                   const kvr::v1::VexaDatabaseSpec& spec,
                                                   const std::optional<LocalMonitoring>& monitoring,
                                                   std::string* version) {
  const std::string superuser(kSuperuser);
  WantedRoles wanted{.roles = {{.name = superuser, .password = spec.CorvanPassword}},
                     .database = spec.Name,
                     .owner = spec.User.empty() ? superuser : spec.User};
  if (!spec.User.empty() && spec.User != superuser) {
    wanted.roles.push_back({.name = spec.User, .password = spec.Password});
  }
  wanted.roles.push_back({.name = spec.ReplUser, .password = spec.ReplPassword, .replication = true});
  if (monitoring) {
    wanted.roles.push_back({.name = monitoring->UserName, .password = monitoring->Password, .monitor = true});
  }
  // One session for all of it: every connection to a server that has just started costs about 0.1 s.
  std::string reason;
  auto session = queries_.session(primary.port, reason);
  if (!session) return "setting up roles and database: " + reason;
  if (auto failure = applyRoles(*session, wanted, version)) {
    return "setting up roles and database: " + *failure;
  }
  return std::nullopt;
}

std::optional<std::string> LocalEngine::makeStandby(const Key& key, const Node& primary, const Node& standby,
                                                    const std::string& replUser) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.node(standby.index);
  if (auto failure = removeTree(dir)) return failure;
  // A slot of that name may be left from an earlier standby of the kept data, or a failed attempt.
  if (auto failure = dropSlot(primary, standby.index)) return failure;
  ChildResult copy =
      commands_.basebackup(dir, primary.port, replUser, layout.root() + "/repl.pass", slotName(standby.index));
  if (!copy.ok()) return "pg_basebackup for standby " + std::to_string(standby.index) + ": " + copy.describe();
  if (auto failure = configure(key, standby, false)) return failure;
  ChildResult started = commands_.start(dir, layout.log(standby.index));
  if (!started.ok()) {
    return "starting standby " + std::to_string(standby.index) + ": " + started.describe() + " (see " +
           layout.log(standby.index) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> LocalEngine::waitStreaming(const Key& key, const Node& primary,
                                                      const std::vector<Node>& standbys) {
  if (standbys.empty()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kStreamingWait;
  std::string missing;
  for (;;) {
    std::string reason;
    const auto rows = queries_.query(
        primary.port, "SELECT application_name FROM pg_stat_replication WHERE state = 'streaming'", reason);
    missing.clear();
    for (const Node& standby : standbys) {
      const std::string name = clusterName(key, standby.index);
      const bool streams = rows && std::any_of(rows->begin(), rows->end(), [&](const auto& row) {
                             return !row.empty() && row[0] == name;
                           });
      if (!streams) missing += (missing.empty() ? "" : ", ") + std::to_string(standby.index);
    }
    if (missing.empty()) return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::string("the sandbox is stopping");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return "standby " + missing + " did not start streaming within " +
             std::to_string(kStreamingWait.count()) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string LocalEngine::slotName(int index) { return "node" + std::to_string(index); }

std::optional<std::string> LocalEngine::dropSlot(const Node& primary, int index) {
  // The name is made here from a number, never taken from a request.
  const std::string slot = slotName(index);
  std::string reason;
  if (!queries_.query(primary.port,
                      "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = $1",
                      {slot}, reason)) {
    return "dropping replication slot " + slot + ": " + reason;
  }
  return std::nullopt;
}

void LocalEngine::stopNodes(const Key& key, const std::vector<Node>& nodes) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  // The primary first: its fast shutdown sends the standbys everything up to its shutdown checkpoint, so
  // they are in step when the cluster starts again.
  for (auto node = nodes.begin(); node != nodes.end(); ++node) {
    const std::string dir = layout.node(node->index);
    if (!commands_.running(dir)) continue;
    ChildResult stopped = commands_.stop(dir);
    if (!stopped.ok()) log("stopping " + clusterName(key, node->index) + ": " + stopped.describe());
  }
}

void LocalEngine::build(Key key, bool reuseData, Seed seed) {
  kvr::v1::VexaDatabaseSpec spec;
  std::vector<Node> nodes;
  std::optional<LocalMonitoring> monitoring;
  int routerPort = 0;
  {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    spec = cluster.resource.Spec.Database.Spec;
    nodes = cluster.nodes;
    monitoring = cluster.monitoring;
    routerPort = cluster.routerPort;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const auto& owner = commands_.runAs();
  auto progress = [&](const std::string& message) -> bool {
    std::lock_guard lock(mutex_);
    find(key)->resource.Status.Message = message;
    return !stopping_;
  };
  std::string version;  // as the running primary reports it, which is what clients meet
  auto attempt = [&]() -> std::optional<std::string> {
    for (const std::string& dir : {layout.namespaceDir(), layout.root(), layout.logs(), layout.archive(),
                                   layout.backups()}) {
      if (auto failure = makePrivateDirectory(dir, owner)) return failure;
    }
    if (auto failure = plant(key, nodes[0], reuseData, seed, spec)) return failure;
    // Kept data or a backup of a highly available cluster would have every commit wait for standbys that do
    // not run yet; they are required again once the standbys stream.
    if (reuseData || !seed.backupDir.empty()) {
      if (auto failure = FailoverSteps(commands_, queries_).allowAsynchronous(nodes[0].port)) return failure;
    }
    if (auto failure = setUpRoles(key, nodes[0], spec, monitoring, &version)) return failure;
    const std::string passfile = passfileLine("127.0.0.1", nodes[0].port, spec.ReplUser, spec.ReplPassword);
    if (auto failure = writePrivateFile(layout.root() + "/repl.pass", passfile, owner)) return failure;
    const std::vector<Node> standbys(nodes.begin() + 1, nodes.end());
    for (const Node& standby : standbys) {
      if (!progress("making standby " + std::to_string(standby.index))) return std::string("the sandbox is stopping");
      if (auto failure = makeStandby(key, nodes[0], standby, spec.ReplUser)) return failure;
    }
    if (!progress("waiting for the standbys to stream")) return std::string("the sandbox is stopping");
    if (auto failure = waitStreaming(key, nodes[0], standbys)) return failure;
    // Only now: until the standbys stream, a commit that waits for one of them would wait for ever.
    if (highlyAvailable(spec)) {
      if (auto failure = requireSynchronous(key, nodes[0].port)) return failure;
    }
    if (routerPort != 0) {
      if (!progress("starting the query router")) return std::string("the sandbox is stopping");
      return runRouter(key, routerPort, nodes[0].port);
    }
    return std::nullopt;
  };
  std::optional<std::string> failure = attempt();
  if (failure) {
    routerOf(key).stop();
    stopNodes(key, nodes);
    // What this creation made goes; kept data that it started from stays, only its standbys are rebuilt.
    if (reuseData) {
      for (std::size_t i = 1; i < nodes.size(); ++i) removeTree(layout.node(nodes[i].index));
    } else if (!seed.backupDir.empty()) {
      // The former cluster's backups stay.
      for (const Node& node : nodes) removeTree(layout.node(node.index));
    } else {
      removeTree(layout.root());
    }
    log("cluster " + key.second + " in " + key.first + " failed: " + *failure);
  }
  if (failure) {
    version.clear();
  } else if (version.empty()) {
    version = version_;
  }
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  cluster.busy = false;
  cluster.version = version;
  cluster.resource.Status = failure ? status("failed", *failure) : status("running", "");
  if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
}

void LocalEngine::rescale(Key key, std::vector<Node> added, int target) {
  std::vector<Node> nodes;
  std::string replUser;
  {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    nodes = cluster.nodes;
    replUser = cluster.resource.Spec.Database.Spec.ReplUser;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  std::optional<std::string> failure;
  std::vector<Node> kept;
  if (!added.empty()) {
    for (const Node& standby : added) {
      failure = makeStandby(key, nodes[0], standby, replUser);
      if (failure) break;
    }
    if (!failure) failure = waitStreaming(key, nodes[0], added);
    if (failure) {
      stopNodes(key, added);
      for (const Node& node : added) {
        removeTree(layout.node(node.index));
        dropSlot(nodes[0], node.index);
      }
    }
    kept = nodes;
    if (!failure) kept.insert(kept.end(), added.begin(), added.end());
  } else {
    // The highest-numbered standbys go.
    kept.assign(nodes.begin(), nodes.begin() + 1 + target);
    const std::vector<Node> removed(nodes.begin() + 1 + target, nodes.end());
    stopNodes(key, removed);
    for (const Node& node : removed) {
      if (auto unremoved = removeTree(layout.node(node.index))) log(*unremoved);
      // A slot left behind would keep the primary's WAL for ever.
      if (auto undropped = dropSlot(nodes[0], node.index)) log(*undropped);
    }
  }
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  cluster.busy = false;
  cluster.nodes = kept;
  cluster.resource.Spec.Database.Spec.StandbyCount = static_cast<std::int32_t>(kept.size() - 1);
  cluster.resource.Status = status("running", "");
  if (failure) {
    cluster.lastFailure = "scaling to " + count(target, "standby") + " failed: " + *failure;
    log("cluster " + key.second + " in " + key.first + ": " + cluster.lastFailure);
  }
  if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
}

kvr::v1::VexaClusterStatus LocalEngine::observe(const Key& key, const Cluster& snapshot) {
  const std::string& recorded = snapshot.resource.Status.State.value;
  if (recorded != "running") return snapshot.resource.Status;
  std::vector<std::string> parts;
  bool healthy = true;
  const Node& primary = snapshot.nodes.front();
  std::string reason;
  const auto replication = queries_.query(
      primary.port,
      "SELECT application_name, state, COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn)::bigint::text, "
      "'unknown') FROM pg_stat_replication",
      reason);
  if (replication) {
    parts.push_back("primary " + address(primary.port) + " running" +
                    (snapshot.version.empty() ? "" : " PostgreSQL " + snapshot.version));
  } else {
    healthy = false;
    parts.push_back("primary " + address(primary.port) + " not answering");
  }
  for (std::size_t i = 1; i < snapshot.nodes.size(); ++i) {
    const Node& standby = snapshot.nodes[i];
    std::string part = "standby " + std::to_string(standby.index) + " " + address(standby.port);
    const std::string name = clusterName(key, standby.index);
    const auto row = !replication ? replication->end()
                                  : std::find_if(replication->begin(), replication->end(), [&](const auto& r) {
                                      return r.size() == 3 && r[0] == name;
                                    });
    if (replication && row != replication->end() && (*row)[1] == "streaming") {
      part += " streaming, lag " + (*row)[2] + " bytes";
    } else if (queries_.accepts(standby.port)) {
      healthy = false;
      part += " running, " + (replication && row != replication->end() ? (*row)[1] : std::string("not streaming"));
    } else {
      healthy = false;
      part += " not answering";
    }
    parts.push_back(part);
  }
  if (!snapshot.lastFailure.empty()) parts.push_back(snapshot.lastFailure);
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
  if (!snapshot.busy) shown.Status = observe(key, snapshot);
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

msgs::ClusterResponse LocalEngine::scale(const msgs::ScaleClusterRequest& request) {
  const Key key{request.Namespace, request.Name};
  std::lock_guard lock(mutex_);
  Cluster* cluster = find(key);
  if (!cluster) return refusal(notFound(request.Name, request.Namespace));
  if (request.StandbyCount < 0 || request.StandbyCount > kMaxStandbys) {
    return refusal("standby count " + std::to_string(request.StandbyCount) + ": the local engine runs 0 to " +
                   std::to_string(kMaxStandbys) + " standbys");
  }
  const std::string& state = cluster->resource.Status.State.value;
  if (cluster->busy) return refusal("cluster " + request.Name + " is " + state + ": try again when it is running");
  if (state == "failed") return refusal("cluster " + request.Name + " failed: delete it and create it again");
  if (stopping_) return refusal("the sandbox is stopping");
  const int current = static_cast<int>(cluster->nodes.size()) - 1;
  if (highlyAvailable(cluster->resource.Spec.Database.Spec) && request.StandbyCount < 2) {
    return refusal("cluster " + request.Name + " is highly available and keeps at least 2 standbys");
  }
  if (request.StandbyCount == current) {
    return ok({"Cluster " + request.Name + " has " + count(current, "standby") + " already"});
  }
  std::vector<Node> added;
  std::vector<std::string> lines{"Scaling cluster " + request.Name + " to " + count(request.StandbyCount, "standby")};
  std::set<int> taken = takenPorts();
  for (int i = current + 1; i <= request.StandbyCount; ++i) {
    const auto port = choosePort(0, settings_.ports, taken);
    if (!port) {
      return refusal("no free port for standby " + std::to_string(i) + " of cluster " + request.Name + " in " +
                     std::to_string(settings_.ports.first) + "-" + std::to_string(settings_.ports.last));
    }
    taken.insert(*port);
    added.push_back({i, *port, "standby"});
    lines.push_back("Standby " + std::to_string(i) + " on " + address(*port));
  }
  const kvr::v1::VexaClusterStatus before = cluster->resource.Status;
  cluster->busy = true;
  cluster->lastFailure.clear();
  cluster->resource.Status = status("scaling", "to " + count(request.StandbyCount, "standby"));
  if (auto failure = persistLocked()) {
    cluster->busy = false;
    cluster->resource.Status = before;
    return refusal("cluster " + request.Name + " was not scaled: the change could not be stored: " + *failure);
  }
  const int target = request.StandbyCount;
  launch([this, key, added, target] { rescale(key, added, target); });
  return ok(std::move(lines));
}

msgs::ClusterResponse LocalEngine::remove(const msgs::DeleteClusterRequest& request) {
  const Key key{request.Namespace, request.Name};
  for (const auto& [what, name] : {std::pair{"namespace", &request.Namespace}, {"cluster", &request.Name}}) {
    if (auto refused = checkDirectoryName(what, *name)) return refusal(*refused);
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  std::vector<Node> nodes;
  {
    std::lock_guard lock(mutex_);
    Cluster* cluster = find(key);
    if (!cluster) {
      // A repeated delete (the client retries after a lost answer) finds nothing and still succeeds; data kept
      // by an earlier delete goes when -d asks for it.
      if (request.DeleteData && std::filesystem::exists(layout.root())) {
        if (auto failure = removeTree(layout.root())) return refusal(*failure);
        return ok({"Kept data of cluster " + request.Name + " deleted"});
      }
      return ok({"Cluster " + request.Name + " not found in namespace " + request.Namespace + ", nothing to delete"});
    }
    if (cluster->busy) {
      return refusal("cluster " + request.Name + " is " + cluster->resource.Status.State.value +
                     ": try again when it is done");
    }
    if (cluster->backingUp) return refusal("a backup of cluster " + request.Name + " is running: try again after it");
    cluster->busy = true;  // no other change while the servers stop
    nodes = cluster->nodes;
  }
  routerOf(key).stop();
  stopNodes(key, nodes);
  if (!request.DeleteData && nodes.front().index != 0) keepPrimaryAsNode0(key, nodes.front().index);
  std::vector<std::string> lines{"Cluster " + request.Name + " deleted: " + count(static_cast<std::int64_t>(nodes.size()), "server") + " stopped"};
  std::lock_guard lock(mutex_);
  std::optional<Cluster> removed;
  removed = std::move(clusters_[key]);
  clusters_.erase(key);
  if (auto failure = persistLocked()) {
    removed->busy = false;
    clusters_[key] = std::move(*removed);
    return refusal("cluster " + request.Name +
                   " was stopped but its deletion could not be stored (it starts again with the sandbox): " +
                   *failure);
  }
  if (request.DeleteData) {
    if (auto failure = removeTree(layout.root())) {
      lines.push_back("Its data could not be deleted: " + *failure);
    } else {
      lines.push_back("Data of cluster " + request.Name + " deleted");
    }
  } else {
    lines.push_back("Data of cluster " + request.Name + " kept in " + layout.root() +
                    " (create --restore-data starts from it)");
  }
  return ok(std::move(lines));
}

std::optional<kvr::v1::VexaCluster> LocalEngine::resource(const std::string& namespaceName,
                                                          const std::string& name) {
  std::lock_guard lock(mutex_);
  Cluster* cluster = find({namespaceName, name});
  if (!cluster) return std::nullopt;
  return cluster->resource;
}

std::optional<std::string> LocalEngine::loadState(std::string_view json) {
  LocalState state;
  if (auto error = codec::readJson(json, state)) return error;
  if (state.UidCounter < 0) return std::string("negative counter");
  std::map<Key, Cluster> clusters;
  for (LocalCluster& stored : state.Clusters.value_or(std::vector<LocalCluster>{})) {
    const Key key{stored.Resource.ObjectMeta.Namespace, stored.Resource.ObjectMeta.Name};
    for (const std::string* name : {&key.first, &key.second}) {
      if (auto refused = checkDirectoryName("stored", *name)) return refused;
    }
    if (clusters.contains(key)) return "cluster " + key.second + " in " + key.first + " stored twice";
    Cluster& cluster = clusters[key];
    cluster.resource = std::move(stored.Resource);
    for (const LocalNode& node : stored.Nodes.value_or(std::vector<LocalNode>{})) {
      if (node.Port <= 0 || node.Port > 65535 || node.Index < 0 || node.Index > kMaxStandbys) {
        return "cluster " + key.second + " in " + key.first + ": a server with port " + std::to_string(node.Port) +
               " and number " + std::to_string(node.Index);
      }
      cluster.nodes.push_back({static_cast<int>(node.Index), static_cast<int>(node.Port), node.Role});
    }
    if (cluster.nodes.empty() || cluster.nodes.front().role != "primary") {
      return "cluster " + key.second + " in " + key.first + " has no primary";
    }
    cluster.monitoring = std::move(stored.Monitoring);
    cluster.version = std::move(stored.Version);
    cluster.failover = std::move(stored.Failover);
    if (stored.RouterPort < 0 || stored.RouterPort > 65535) {
      return "cluster " + key.second + " in " + key.first + ": query router port " +
             std::to_string(stored.RouterPort);
    }
    cluster.routerPort = static_cast<int>(stored.RouterPort);
    cluster.backups = stored.Backups.value_or(std::vector<BackupRecord>{});
    cluster.schedule = std::move(stored.Schedule);
  }
  if (state.BackupCounter < 0) return std::string("negative counter");
  std::lock_guard lock(mutex_);
  clusters_ = std::move(clusters);
  uidCounter_ = static_cast<std::uint64_t>(state.UidCounter);
  backupCounter_ = static_cast<std::uint64_t>(state.BackupCounter);
  for (auto& [key, cluster] : clusters_) {
    settleCutShortBackups(key, cluster);
    revive(key, cluster);
  }
  wake_.notify_all();
  if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
  return std::nullopt;
}

void LocalEngine::revive(const Key& key, Cluster& cluster) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  std::string& state = cluster.resource.Status.State.value;
  const std::string who = "cluster " + key.second + " in " + key.first;
  if (state == "failed") return;
  if (state == "creating") {
    // Cut short: what was made is not trusted to be whole.
    routerOf(key).stop();
    stopNodes(key, cluster.nodes);
    cluster.resource.Status = status("failed", "the sandbox stopped while the cluster was being created");
    log(who + ": its creation was cut short; marked failed");
    return;
  }
  // A scaling cut short keeps the servers recorded before it; a standby it was making is removed.
  std::vector<int> unfinished;
  if (state == "scaling") {
    for (int index = static_cast<int>(cluster.nodes.size()); index <= kMaxStandbys; ++index) {
      if (!std::filesystem::exists(layout.node(index))) continue;
      stopNodes(key, {{index, 0, "standby"}});
      removeTree(layout.node(index));
      unfinished.push_back(index);
    }
  }
  cluster.resource.Status = status("running", "");
  bool restarted = false;
  for (const Node& node : cluster.nodes) {
    const std::string dir = layout.node(node.index);
    if (commands_.running(dir)) {
      log(who + ": adopted the running server " + clusterName(key, node.index) + " on " + address(node.port));
      continue;
    }
    restarted = true;
    ChildResult started = commands_.start(dir, layout.log(node.index));
    if (started.ok()) {
      log(who + ": started " + clusterName(key, node.index) + " on " + address(node.port));
    } else {
      log(who + ": starting " + clusterName(key, node.index) + ": " + started.describe());
    }
  }
  for (int index : unfinished) {
    if (auto undropped = dropSlot(cluster.nodes.front(), index)) log(who + ": " + *undropped);
  }
  if (cluster.routerPort != 0) {
    if (auto failure = runRouter(key, cluster.routerPort, cluster.nodes.front().port)) log(who + ": " + *failure);
  }
  if (!restarted || cluster.nodes.size() < 2) return;
  // Standbys started again first catch up with the primary; the cluster runs once they stream.
  cluster.busy = true;
  cluster.resource.Status = status("starting", "waiting for the standbys to stream");
  launch([this, key, nodes = cluster.nodes] {
    const std::vector<Node> standbys(nodes.begin() + 1, nodes.end());
    const std::optional<std::string> failure = waitStreaming(key, nodes.front(), standbys);
    std::lock_guard lock(mutex_);
    Cluster& restored = *find(key);
    restored.busy = false;
    restored.resource.Status = status("running", "");
    if (failure) restored.lastFailure = "after the restart: " + *failure;
    if (auto unstored = persistLocked()) log("state not stored: " + *unstored);
  });
}

void LocalEngine::stop() {
  stopWork();
  std::vector<std::pair<Key, std::vector<Node>>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, cluster] : clusters_) all.emplace_back(key, cluster.nodes);
  }
  for (const auto& [key, nodes] : all) {
    routerOf(key).stop();
    stopNodes(key, nodes);
  }
  dataDirLock_ = DataDirLock();  // nothing more is done in the directory: the next sandbox may have it
}

}  // namespace vexa::sandbox
