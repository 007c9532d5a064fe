// The local engine's creations and scalings: the requests, checked and recorded, and the work behind them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "platform/text/ascii.h"
#include "sandbox/engine/engine_answers.h"
#include "sandbox/engine/local/cron_schedule.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/failover.h"
#include "sandbox/pg/initdb_options.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/program/seal.h"

namespace vexa::sandbox {

using local::address;
using local::count;
using local::kMaxStandbys;
using local::notFound;

namespace {

// Takes requests to create or scale a cluster and answers them before the servers are ready. A
// request is checked, its effect is written into the cluster's record under the engine's mutex and
// stored, and then a job is posted that does the slow PostgreSQL work. The jobs copy what they
// need from the record, work without the lock, and take it again to write the outcome. The order
// is fixed: record, store, post. A change that cannot be stored is taken back and no job follows,
// so a running job has a stored record behind it.
constexpr std::string_view kMonitorUser = "zelmo";
constexpr std::string_view kMadeUpReplUser = "replicator";

bool hasLineBreak(std::string_view text) {
  // The length 3 is spelled out because the set contains a NUL: built from the bare literal, the
  // view would end before it and a NUL in the text would pass.
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Why a create request cannot be taken whatever the engine holds, or nullopt.
std::optional<std::string> requestRefusal(const msgs::CreateClusterRequest& request, bool highlyAvailable) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  // Both names become parts of the cluster's directory path, so they are checked before any path
  // is built from them. The pairs hold pointers, which spares copying the strings.
  for (const auto& [what, name] : {std::pair{"namespace", &request.Namespace}, {"cluster", &request.Name}}) {
    if (auto refused = checkDirectoryName(what, *name)) return refused;
  }
  if (database.Image.empty()) return "database image of cluster " + request.Name + " is empty";
  if (database.ImageTag.empty()) return "database imageTag of cluster " + request.Name + " is empty";
  if (database.StandbyCount < 0 || database.StandbyCount > kMaxStandbys) {
    return "standbyCount " + std::to_string(database.StandbyCount) + " of cluster " + request.Name +
           ": the local engine runs 0 to " + std::to_string(kMaxStandbys) + " standbys";
  }
  // Zero passes: it means that the client asked for no particular port, and choosePorts then takes
  // one from the configured range.
  if (database.PgPort < 0 || database.PgPort > 65535) {
    return "pgport " + std::to_string(database.PgPort) + " of cluster " + request.Name + " is not a port";
  }
  // libpq's password file, which the standbys read, is line-based.
  if (hasLineBreak(database.ReplPassword) || hasLineBreak(database.ReplUser)) {
    return "replUser and replPassword of cluster " + request.Name + " may not hold line breaks";
  }
  if (highlyAvailable && database.StandbyCount < 2) {
    return "cluster " + request.Name + ": enableHAMode Yes needs at least 2 standbys (standbyCount " +
           std::to_string(database.StandbyCount) +
           "): commits wait for one standby, and a failover must leave the new primary one to wait for";
  }
  // Parsed here for the error alone, so that bad options are refused in the answer and do not
  // surface later as a failed creation in the background.
  auto initdbOptions = readInitdbOptions(database.InitdbOpts);
  if (auto* refused = std::get_if<std::string>(&initdbOptions))
    return "cluster " + request.Name + ": " + *refused;
  if (auto refused = checkInitdbLocale(database.LocaleParameter))
    return "cluster " + request.Name + ": " + *refused;
  return std::nullopt;
}

// The ports picked for one new cluster. They are positional: standbys[0] belongs to standby 1,
// standbys[1] to standby 2.
struct ChosenPorts {
  int primary = 0;
  std::vector<int> standbys;
  int router = 0;  // 0: no query router
};

std::string noFreePort(const std::string& what, const std::string& cluster, const PortRange& range) {
  return "no free port for " + what + " of cluster " + cluster + " in " + std::to_string(range.first) + "-" +
         std::to_string(range.last);
}

// Picks the ports one after another, adding those picked to its own copy of taken so that no two
// servers of the cluster share one. With two standbys and a router that makes four picks, the last
// avoiding the three before it. The result holds only while the caller keeps the lock under which
// taken was gathered; otherwise another request could pick the same ports.
std::variant<ChosenPorts, std::string> choosePorts(const msgs::CreateClusterRequest& request,
                                                   const PortRange& range, std::set<int> taken) {
  ChosenPorts ports;
  // The port asked for is a wish: choosePort may return another one, which createAnswer then
  // explains to the client.
  const auto primary = choosePort(request.Spec.Database.PgPort, range, taken);
  if (!primary) return noFreePort("the primary", request.Name, range);
  ports.primary = *primary;
  taken.insert(*primary);
  for (int i = 1; i <= request.Spec.Database.StandbyCount; ++i) {
    const auto port = choosePort(0, range, taken);
    if (!port) return noFreePort("standby " + std::to_string(i), request.Name, range);
    taken.insert(*port);
    ports.standbys.push_back(*port);
  }
  if (request.Spec.QueryRouter.Enabled) {
    const auto router = choosePort(0, range, taken);
    if (!router) return noFreePort("the query router", request.Name, range);
    ports.router = *router;
  }
  return ports;
}

// The answer's lines about the cluster and its servers.
std::vector<std::string> createAnswer(const msgs::CreateClusterRequest& request, const ChosenPorts& ports,
                                      const std::string& version) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  // The order of these lines matters to create, which inserts a line by position: the cluster
  // comes first, the primary second, then one line per standby.
  std::vector<std::string> lines{"Creating cluster " + request.Name + " in namespace " + request.Namespace +
                                 ": image " + database.Image + ":" + database.ImageTag + " (recorded), " +
                                 count(database.StandbyCount, "standby") + ", PostgreSQL " + version +
                                 " on this machine"};
  std::string primaryLine = "Primary on " + address(ports.primary);
  // A client that asked for 5432 and got 5433 reads "(pgport 5432 is taken)"; one that left pgport
  // at 0 asked for nothing and gets no such remark.
  if (database.PgPort != 0 && database.PgPort != ports.primary) {
    primaryLine += " (pgport " + std::to_string(database.PgPort) + " is taken)";
  }
  lines.push_back(primaryLine);
  for (std::size_t i = 0; i < ports.standbys.size(); ++i) {
    lines.push_back("Standby " + std::to_string(i + 1) + " on " + address(ports.standbys[i]));
  }
  if (ports.router != 0) lines.push_back("Query router (PgBouncer) on " + address(ports.router));
  if (database.EnableHAMode == "Yes") {
    lines.push_back(
        "High availability: commits wait for one standby; a standby takes over when the primary "
        "stops answering");
  }
  return lines;
}

// The answer's lines about where the data comes from and the backup schedule.
std::vector<std::string> sourceLines(const std::string& backupDir,
                                     const std::vector<std::string>& outsideFiles,
                                     const std::optional<LocalBackupSchedule>& schedule) {
  std::vector<std::string> lines;
  if (!backupDir.empty()) lines.push_back("Starting from backup " + backupDir);
  for (const std::string& file : outsideFiles) lines.push_back("Starting from " + file);
  if (schedule) {
    lines.push_back("Scheduled backups at '" + schedule->Cron + "', keeping " +
                    std::to_string(schedule->Keep) + ", next run " + localMinute(schedule->NextAt));
  }
  return lines;
}

}  // namespace

// Checks whatever needs no lock first, then takes the lock for the rest. A refusal leaves no
// record behind. A good answer means that the creation is stored and under way, not that it
// succeeded: build may still turn the cluster to Failed.
msgs::ClusterResponse LocalEngine::create(const msgs::CreateClusterRequest& request) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  if (auto refused = requestRefusal(request, highlyAvailable(database))) return refusal(*refused);
  const Key key{request.Namespace, request.Name};
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  // The files are looked at before the lock: they may be slow to read, and no record depends on them.
  // Data kept by a delete without -d is used only when asked for, and never overwritten.
  EntryType version = EntryType::Missing;
  // PG_VERSION is a file that initdb writes into a data directory, so finding it under node 0
  // marks data of an earlier cluster of this name.
  const bool kept = !entryType(layout.node(0) + "/PG_VERSION", version) && version != EntryType::Missing;
  if (kept && !database.RestoreData) {
    return refusal(
        "the data of an earlier cluster " + request.Name + " in namespace " + request.Namespace +
        " is kept in " + layout.root() +
        ": create with --restore-data to start from it, or delete the cluster with -d to remove it");
  }
  const auto schedule = scheduleOf(request);
  if (auto* refused = std::get_if<std::string>(&schedule))
    return refusal("cluster " + request.Name + ": " + *refused);
  auto seeded = seedOf(request, kept);
  if (auto* refused = std::get_if<std::string>(&seeded))
    return refusal("cluster " + request.Name + ": " + *refused);
  Seed seed = std::move(std::get<Seed>(seeded));
  // Backups that a former cluster of the name kept are this one's to restore from.
  std::vector<BackupRecord> formerBackups;
  if (database.RestoreData) formerBackups = BackupStore::recorded(layout.backups());
  // findPgbouncer is called here for the explanation it leaves in missing; its result is not used.
  // Refusing now avoids building a whole cluster whose last step, the router, could not start.
  if (request.Spec.QueryRouter.Enabled && pgbouncer_.empty()) {
    std::string missing;
    findPgbouncer(missing);
    return refusal("cluster " + request.Name + ": " + missing);
  }

  // Held until the return. Looking for the name, choosing the ports and entering the record must
  // be one step, or two requests at once could both find the name or a port free.
  std::lock_guard lock(mutex_);
  if (stopping_) return refusal("the sandbox is stopping");
  if (find(key))
    return refusal("cluster " + request.Name + " already exists in namespace " + request.Namespace);
  auto chosen = choosePorts(request, settings_.ports, takenPorts());
  if (auto* refused = std::get_if<std::string>(&chosen)) return refusal(*refused);
  const ChosenPorts& ports = std::get<ChosenPorts>(chosen);

  // This inserts the record, so a failure from here on has to erase it again, as the one after
  // persistLocked does. The references cluster and resource are dead after that erase.
  Cluster& cluster = clusters_[key];
  cluster.routerPort = ports.router;
  // Noted now because the stored spec's PgPort is overwritten below with the chosen port, after
  // which a port asked for and one picked freely look alike. The name database still refers to the
  // request, not to the stored spec.
  cluster.pgportGiven = database.PgPort != 0;
  cluster.topology = Topology::fresh(ports.primary, ports.standbys);
  kvr::v1::VexaCluster& resource = cluster.resource;
  resource = newClusterResource(request, ++uidCounter_, std::chrono::system_clock::now());
  kvr::v1::VexaDatabaseSpec& stored = resource.Spec.Database.Spec;
  stored.PgPort = ports.primary;
  // User and password are filled in before the record is stored, so that build, and later a
  // failover that writes the password file anew, find the same values in it.
  if (stored.ReplUser.empty()) stored.ReplUser = kMadeUpReplUser;
  if (stored.ReplPassword.empty()) stored.ReplPassword = randomAlphanumeric(24);
  // The later assignment wins: outside files over a backup, a backup over kept data.
  std::string message = kept ? "starting from the kept data" : "initialising the primary";
  if (!seed.backupDir.empty()) message = "starting from backup " + seed.backupDir;
  if (!seed.outsideFiles.empty()) message = "starting from " + seed.outsideFiles.front();
  enter(key, cluster, Phase::Creating, message);
  if (database.EnableMonitorMode == "Yes") {
    cluster.monitoring = LocalMonitoring{std::string(kMonitorUser), randomAlphanumeric(24)};
  }
  cluster.schedule = std::get<std::optional<LocalBackupSchedule>>(schedule);
  cluster.backups = std::move(formerBackups);
  // Without a stored record the cluster would be forgotten at a restart while its servers and
  // files remained, so it is dropped here, before any work has begun.
  if (auto failure = persistLocked()) {
    clusters_.erase(key);
    return refusal("cluster " + request.Name +
                   " was not created: the change could not be stored: " + *failure);
  }

  std::vector<std::string> lines = createAnswer(request, ports, version_);
  if (kept) {
    // After the servers' lines, as before the router's.
    const auto afterServers = lines.begin() + 2 + static_cast<std::ptrdiff_t>(ports.standbys.size());
    lines.insert(afterServers, "Starting from the data kept in " + layout.root());
  }
  for (std::string& line : sourceLines(seed.backupDir, seed.outsideFiles, cluster.schedule)) {
    lines.push_back(std::move(line));
  }
  msgs::ClusterResponse response = ok(std::move(lines));
  // The answer carries the monitoring user and password sealed under the credential passphrase.
  // The plain values stay in the record, from which build hands them to setUpRoles.
  if (cluster.monitoring) {
    response.Results->push_back("Monitoring enabled");
    response.Credentials = msgs::Credentials{
        .Username = seal(textBytes(cluster.monitoring->UserName), settings_.credentialPassphrase),
        .Password = seal(textBytes(cluster.monitoring->Password), settings_.credentialPassphrase)};
  }
  // The job gets copies, since it outlives this call and its locals. It is posted with the lock
  // still held; build begins by taking the same lock and so reads the finished record.
  post(key, [this, key, kept, seed] { build(key, kept, seed); });
  return response;
}

// Makes the servers of a recorded cluster. The steps sit in one lambda that returns the first
// failure, so that cleaning up and recording the outcome happen in one place whichever step
// failed. The record must stay in the engine while the job runs: find's result is used without a
// check.
void LocalEngine::build(Key key, bool reuseData, Seed seed) {
  kvr::v1::VexaDatabaseSpec spec;
  std::vector<Node> nodes;
  std::optional<LocalMonitoring> monitoring;
  int routerPort = 0;
  bool pgportGiven = false;
  {
    // Copies are taken so that the slow steps below run without the lock and other requests can be
    // served meanwhile.
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    spec = cluster.resource.Spec.Database.Spec;
    nodes = cluster.topology.nodes();
    monitoring = cluster.monitoring;
    routerPort = cluster.routerPort;
    pgportGiven = cluster.pgportGiven;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  // Changes the status message but not the phase, and returns false once the sandbox is stopping.
  // The caller then gives up between two steps, which ends in the same undoing as a failure.
  auto progress = [&](const std::string& message) -> bool {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    enter(key, cluster, cluster.phase, message);
    return !stopping_;
  };
  std::string version;  // as the running primary reports it, which is what clients meet
  auto attempt = [&]() -> std::optional<std::string> {
    // Its user first (as root), before anything of the cluster is made, and everything below as that user's.
    if (auto failure = prepareUser(key)) return failure;
    const auto tools = toolsOf(key);
    const std::optional<RunAs>& owner = tools->user();
    std::vector<std::string> dirs{layout.root(), layout.logs(), layout.archive(), layout.backups()};
    // As root prepareUser made the namespace's directory root's.
    if (!commands_.runAs()) dirs.insert(dirs.begin(), layout.namespaceDir());
    // The order of the list counts: the namespace's directory, when it is in the list, comes
    // before the cluster's root, which lies inside it.
    for (const std::string& dir : dirs) {
      if (auto failure = makePrivateDirectory(dir, owner)) return failure;
    }
    if (auto failure = placeServer(key, nodes[0], !pgportGiven)) return failure;
    if (auto failure = plant(key, nodes[0], reuseData, seed, spec)) return failure;
    // Kept data or a backup of a highly available cluster would have every commit wait for standbys that do
    // not run yet; they are required again once the standbys stream.
    if (reuseData || !seed.backupDir.empty()) {
      if (auto failure = FailoverSteps(tools->commands, tools->queries).allowAsynchronous(nodes[0].port))
        return failure;
    }
    if (auto failure = setUpRoles(key, nodes[0], spec, monitoring, &version)) return failure;
    // Written after the replication role is set up and before the first standby is made, because
    // the standbys take the password from this file.
    const std::string passfile = passfileLine("127.0.0.1", nodes[0].port, spec.ReplUser, spec.ReplPassword);
    if (auto failure = writePrivateFile(layout.root() + "/repl.pass", passfile, owner)) return failure;
    // Node 0 is the primary of a new cluster and the rest are standbys: three nodes give standbys
    // 1 and 2.
    const std::vector<Node> standbys(nodes.begin() + 1, nodes.end());
    for (const Node& standby : standbys) {
      if (!progress("making standby " + std::to_string(standby.index)))
        return std::string("the sandbox is stopping");
      if (auto failure = makeStandby(key, nodes[0], standby, spec.ReplUser)) return failure;
    }
    if (!progress("waiting for the standbys to stream")) return std::string("the sandbox is stopping");
    if (auto failure = waitStreaming(key, nodes[0], standbys)) return failure;
    // Only now: until the standbys stream, a commit that waits for one of them would wait for ever.
    if (highlyAvailable(spec)) {
      if (auto failure = requireSynchronous(key, nodes[0].port)) return failure;
    }
    // The router comes last because it needs a primary to point at. Its failure is the result of
    // the whole attempt, so servers that already run are undone too.
    if (routerPort != 0) {
      if (!progress("starting the query router")) return std::string("the sandbox is stopping");
      return runRouter(key, routerPort, nodes[0].port);
    }
    return std::nullopt;
  };
  std::optional<std::string> failure = attempt();
  // Undone before the phase turns to Failed and without the lock: whoever sees Failed finds the
  // clean-up already attempted, and stopping servers holds up no other request.
  if (failure) {
    undoCreation(key, nodes, reuseData, seed);
    log("cluster " + key.second + " in " + key.first + " failed: " + *failure);
  }
  // A failed cluster shows no version. For one that runs, the engine's own version stands in if
  // the primary reported none.
  if (failure) {
    version.clear();
  } else if (version.empty()) {
    version = version_;
  }
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  cluster.version = version;
  // A failed cluster keeps its record, with the reason as its message; success clears the last
  // progress message.
  enter(key, cluster, failure ? Phase::Failed : Phase::Running, failure.value_or(""));
  persistOrLog();
}

// Stops the router and the servers first, so that nothing still writes into the directories being
// removed. The flags must be those build was given, since they decide what may be deleted.
void LocalEngine::undoCreation(const Key& key, const std::vector<Node>& nodes, bool reuseData,
                               const Seed& seed) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  routerOf(key).stop();
  stopNodes(key, nodes);
  // What this creation made goes; kept data that it started from stays, only its standbys are rebuilt.
  std::vector<std::string> made;
  // For a cluster of nodes 0, 1 and 2: started from kept data, 1 and 2 go; started from a backup,
  // 0, 1 and 2 go but the root stays; otherwise the root goes with everything in it.
  if (reuseData) {
    for (std::size_t i = 1; i < nodes.size(); ++i) made.push_back(layout.node(nodes[i].index));
  } else if (!seed.backupDir.empty()) {
    // The former cluster's backups stay.
    for (const Node& node : nodes) made.push_back(layout.node(node.index));
  } else {
    made.push_back(layout.root());
  }
  // One path that cannot be removed does not stop the others from being tried, but it keeps the
  // cluster's user, who may still own what is left.
  bool removed = true;
  for (const std::string& path : made) {
    if (auto kept = removeData(key, path)) {
      log(*kept);
      removed = false;
    }
  }
  // A user made for this creation goes with the cluster's directory; one of kept data or backups stays.
  if (removed && made.size() == 1 && made.front() == layout.root()) retireUser(key);
}

// Decides on the new servers and the ones to go, and leaves the work to rescale. The topology
// keeps its present members until that job ends; here it gives out ids at most.
msgs::ClusterResponse LocalEngine::scale(const msgs::ScaleClusterRequest& request) {
  const Key key{request.Namespace, request.Name};
  const int target = request.StandbyCount;
  // Checked twice: before the primary is asked, and after, since the lock is not held while it answers.
  auto check = [&](Cluster* cluster) -> std::optional<std::string> {
    if (!cluster) return notFound(request.Name, request.Namespace);
    if (target < 0 || target > kMaxStandbys) {
      return "standby count " + std::to_string(target) + ": the local engine runs 0 to " +
             std::to_string(kMaxStandbys) + " standbys";
    }
    if (auto refused = admit(*cluster, Operation::Scale, request.Name)) return refused;
    if (highlyAvailable(cluster->resource.Spec.Database.Spec) && target < 2) {
      return "cluster " + request.Name + " is highly available and keeps at least 2 standbys";
    }
    return std::nullopt;
  };
  Node primary;
  {
    std::lock_guard lock(mutex_);
    Cluster* cluster = find(key);
    if (auto refused = check(cluster)) return refusal(*refused);
    const int current = static_cast<int>(cluster->topology.standbyCount());
    if (target == current)
      return ok({"Cluster " + request.Name + " has " + count(current, "standby") + " already"});
    primary = cluster->topology.primary();
  }
  // Asked without the lock, because a slow primary would otherwise block the whole engine. That is
  // why the checks are repeated below.
  if (auto refused = primaryRefusal(key, primary)) return refusal(*refused);

  std::lock_guard lock(mutex_);
  Cluster* cluster = find(key);
  if (auto refused = check(cluster)) return refusal(*refused);
  // A failover in between would mean that the answer just received came from a server that is no
  // longer the primary.
  if (cluster->topology.primaryId() != primary.index) {
    return refusal("the primary of cluster " + request.Name + " changed meanwhile: try again");
  }
  const int current = static_cast<int>(cluster->topology.standbyCount());
  if (target == current)
    return ok({"Cluster " + request.Name + " has " + count(current, "standby") + " already"});
  // Taken before takeId changes the topology, so that running out of ports or a failed store can
  // put it back as it was.
  const Topology before = cluster->topology;
  std::vector<Node> added;
  std::vector<std::string> lines{"Scaling cluster " + request.Name + " to " + count(target, "standby")};
  std::set<int> taken = takenPorts();
  // Runs for a growing cluster alone: from 2 to 4 standbys it picks two ports and two ids, while
  // from 4 to 2 it does nothing and added stays empty.
  for (int i = current; i < target; ++i) {
    const auto port = choosePort(0, settings_.ports, taken);
    if (!port) {
      cluster->topology = before;
      return refusal("no free port for a new standby of cluster " + request.Name + " in " +
                     std::to_string(settings_.ports.first) + "-" + std::to_string(settings_.ports.last));
    }
    taken.insert(*port);
    // A new id, never one of a server the cluster had: a directory or slot left of that one is no match.
    added.push_back({cluster->topology.takeId(), *port, "standby"});
    lines.push_back("Standby " + std::to_string(added.back().index) + " on " + address(*port));
  }
  const std::vector<Node> removed = cluster->topology.surplus(static_cast<std::size_t>(target));
  for (const Node& node : removed) lines.push_back("Standby " + std::to_string(node.index) + " goes");
  // enter replaces phase and message, so both are saved for the way back if the change cannot be
  // stored.
  const Phase phase = cluster->phase;
  const std::string message = cluster->resource.Status.Message;
  enter(key, *cluster, Phase::Scaling, "to " + count(target, "standby"));
  cluster->lastFailure.clear();
  cluster->moves.clear();
  if (auto failure = persistLocked()) {
    cluster->topology = before;
    enter(key, *cluster, phase, message);
    return refusal("cluster " + request.Name +
                   " was not scaled: the change could not be stored: " + *failure);
  }
  post(key, [this, key, added, removed, target] { rescale(key, added, removed, target); });
  return ok(std::move(lines));
}

// Makes or removes the standbys that scale decided on, then brings the topology in line with what
// was achieved. A failed scale-up is taken back as a whole, including new standbys that already
// worked.
void LocalEngine::rescale(Key key, std::vector<Node> added, std::vector<Node> removed, int target) {
  Node primary;
  std::string replUser;
  {
    std::lock_guard lock(mutex_);
    Cluster& cluster = *find(key);
    primary = cluster.topology.primary();
    replUser = cluster.resource.Spec.Database.Spec.ReplUser;
  }
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  std::optional<std::string> failure;
  for (const Node& standby : added) {
    failure = makeStandby(key, primary, standby, replUser);
    if (failure) break;
  }
  if (!failure) failure = waitStreaming(key, primary, added);
  // What a failed scale-up made goes, and what a scale-down removes; a slot left behind would keep the
  // primary's WAL for ever.
  const std::vector<Node>& going = failure ? added : removed;
  // Stopping comes first: PostgreSQL does not drop a replication slot while a standby is connected
  // to it, and a running server would still use its directory. Problems in the loop are logged and
  // the remaining nodes still get their turn.
  stopNodes(key, going);
  for (const Node& node : going) {
    if (auto unremoved = removeData(key, layout.node(node.index))) log(*unremoved);
    if (auto undropped = dropSlot(key, primary, node.index)) log(*undropped);
  }
  std::lock_guard lock(mutex_);
  Cluster& cluster = *find(key);
  // After a failure no new standby enters the topology. Otherwise a port recorded in movedPorts
  // replaces the one chosen earlier: node 3, planned on 5435 and moved to 5440, is entered with
  // 5440.
  for (const Node& node : failure ? std::vector<Node>{} : added) {
    const auto moved = cluster.movedPorts.find(node.index);
    cluster.topology.addStandby(node.index, moved == cluster.movedPorts.end() ? node.port : moved->second);
  }
  cluster.movedPorts.clear();
  for (const Node& node : removed) cluster.topology.removeStandby(node.index);
  // Counted from the topology, not copied from target: a scale-up from 2 to 4 that failed leaves 2
  // in the spec.
  cluster.resource.Spec.Database.Spec.StandbyCount =
      static_cast<std::int32_t>(cluster.topology.standbyCount());
  // Running even after a failure, since the primary was not touched and still serves; what went
  // wrong is kept in lastFailure.
  enter(key, cluster, Phase::Running);
  if (failure) {
    cluster.lastFailure = "scaling to " + count(target, "standby") + " failed: " + *failure;
    log("cluster " + key.second + " in " + key.first + ": " + cluster.lastFailure);
  }
  persistOrLog();
}

}  // namespace vexa::sandbox
