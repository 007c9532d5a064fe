// The local engine's work on single servers: their settings, roles, standbys made and waited for, slots and
// stopping.

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "sandbox/engine/local/local_engine.h"
#include "sandbox/engine/local/local_engine_words.h"
#include "sandbox/engine/local/wal_archiving.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/pg/private_files.h"
#include "sandbox/pg/roles.h"
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {

using local::kMaxStandbys;
using local::kSuperuser;

namespace {

// One limit for the whole wait, however many standbys there are: waitStreaming sets a single
// deadline from it.
constexpr auto kStreamingWait = std::chrono::seconds(60);

}  // namespace

// Appends a block to postgresql.conf instead of rewriting the file. PostgreSQL takes the last
// value of a repeated setting, so this also works on data that already holds such a block, as a
// standby's copy of the primary's directory does. It takes mutex_ itself, so the caller must not
// hold it.
std::optional<std::string> LocalEngine::configure(const Key& key, const Node& node, bool archive) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  {
    // A standby of a highly available cluster may become its primary, which then archives as the first
    // did; archive_mode alone does nothing on a standby.
    std::lock_guard lock(mutex_);
    const Cluster* cluster = find(key);
    // The cluster's manifest can only turn archiving on here, never off: makeStandby passes false
    // for every standby and relies on this test. A cluster not found leaves the caller's value as
    // it is.
    if (cluster && highlyAvailable(cluster->resource.Spec.Database.Spec) &&
        cluster->resource.Spec.Database.Spec.EnableArchiveMode == "Yes") {
      archive = true;
    }
  }
  std::string config =
      "\n# Set by vexa-sandbox: this server is reachable on 127.0.0.1 and its private socket "
      "directory only.\n";
  config += "listen_addresses = '127.0.0.1'\n";
  config += "port = " + std::to_string(node.port) + "\n";
  config += "unix_socket_directories = " + configValue(toolsOf(key)->socketDir) + "\n";
  config += "unix_socket_permissions = 0700\n";
  config += "password_encryption = 'scram-sha-256'\n";
  // waitStreaming looks for this same name among the primary's replication connections, so both
  // must build it with clusterName.
  config += "cluster_name = " + configValue(clusterName(key, node.index)) + "\n";
  // Leaves four senders beyond one for each possible standby, since pg_basebackup takes up senders
  // too while it copies.
  config += "max_wal_senders = " + std::to_string(kMaxStandbys + 4) + "\n";
  config += "hot_standby = on\n";
  if (archive) {
    config += "archive_mode = on\n";
    config += "archive_command = " +
              configValue(archiveCommand(walProgramPath(settings_.dataDir), layout.archive())) + "\n";
  } else {
    // Written out and not just omitted: a file copied from an archiving primary has an earlier
    // "on" line, which this one overrides.
    config += "archive_mode = off\n";
  }
  return appendToFile(layout.node(node.index) + "/postgresql.conf", config);
}

// Needs a primary that is running and accepts connections. The manifest's database goes to its
// user, or to the superuser when no user is named.
std::optional<std::string> LocalEngine::setUpRoles(const Key& key, const Node& primary,
                                                   const kvr::v1::VexaDatabaseSpec& spec,
                                                   const std::optional<LocalMonitoring>& monitoring,
                                                   std::string* version) {
  const std::string superuser(kSuperuser);
  WantedRoles wanted{.roles = {{.name = superuser, .password = spec.CorvanPassword}},
                     .database = spec.Name,
                     .owner = spec.User.empty() ? superuser : spec.User};
  // When the manifest names the superuser as its user, the role is listed once, with
  // CorvanPassword, and the manifest's Password is not used.
  if (!spec.User.empty() && spec.User != superuser) {
    wanted.roles.push_back({.name = spec.User, .password = spec.Password});
  }
  wanted.roles.push_back({.name = spec.ReplUser, .password = spec.ReplPassword, .replication = true});
  if (monitoring) {
    wanted.roles.push_back({.name = monitoring->UserName, .password = monitoring->Password, .monitor = true});
  }
  // One session for all of it: every connection to a server that has just started costs about 0.1 s.
  std::string reason;
  auto session = toolsOf(key)->queries.session(primary.port, reason);
  if (!session) return "setting up roles and database: " + reason;
  if (auto failure = applyRoles(*session, wanted, version)) {
    return "setting up roles and database: " + *failure;
  }
  return std::nullopt;
}

// Rebuilds a standby from nothing: whatever its directory held is lost. It returns once the server
// has started, not once it replicates; waitStreaming checks that afterwards. A failure can leave a
// partial copy or a slot behind, which the first two steps of the next attempt clear.
std::optional<std::string> LocalEngine::makeStandby(const Key& key, const Node& primary, const Node& standby,
                                                    const std::string& replUser) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  const std::string dir = layout.node(standby.index);
  const auto tools = toolsOf(key);
  if (auto failure = removeData(key, dir)) return failure;
  // A slot of that name may be left from an earlier standby of the kept data, or a failed attempt.
  if (auto failure = dropSlot(key, primary, standby.index)) return failure;
  ChildResult copy = tools->commands.basebackup(dir, primary.port, replUser, layout.root() + "/repl.pass",
                                                slotName(standby.index));
  if (!copy.ok())
    return "pg_basebackup for standby " + std::to_string(standby.index) + ": " + copy.describe();
  // A working copy, because placeServer may change the port. The caller's node keeps the old one,
  // which does not matter to waitStreaming, as it goes by index.
  Node placed = standby;
  if (auto failure = placeServer(key, placed, true)) return failure;
  // Must come after the copy, which brings the primary's postgresql.conf with it, and after
  // placeServer, which settles the port written here.
  if (auto failure = configure(key, placed, false)) return failure;
  ChildResult started = tools->commands.start(dir, layout.log(standby.index));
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
  const auto tools = toolsOf(key);
  std::string missing;
  for (;;) {
    std::string reason;
    // A query that fails counts every standby as missing and is tried again until the deadline;
    // its reason is not reported.
    const auto rows = tools->queries.query(
        primary.port, "SELECT application_name FROM pg_stat_replication WHERE state = 'streaming'", reason);
    missing.clear();
    for (const Node& standby : standbys) {
      const std::string name = clusterName(key, standby.index);
      const bool streams = rows && std::any_of(rows->begin(), rows->end(), [&](const auto& row) {
                             return !row.empty() && row[0] == name;
                           });
      // With standbys 2 and 3 of which only 2 streams, this gives "3"; with neither, "2, 3". The
      // list is rebuilt each round, so the timeout message names only those missing at the last
      // look.
      if (!streams) missing += (missing.empty() ? "" : ", ") + std::to_string(standby.index);
    }
    if (missing.empty()) return std::nullopt;
    {
      // Held just to read the flag, so that other work on the engine goes on during the sleep.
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

std::optional<std::string> LocalEngine::dropSlot(const Key& key, const Node& primary, int index) {
  // The name is made here from a number, never taken from a request.
  const std::string slot = slotName(index);
  std::string reason;
  // Selecting from pg_replication_slots makes a missing slot no error: the query then returns no
  // rows and counts as success. A slot still in use makes the drop fail, and that is returned.
  if (!toolsOf(key)->queries.query(
          primary.port,
          "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = $1", {slot},
          reason)) {
    return "dropping replication slot " + slot + ": " + reason;
  }
  return std::nullopt;
}

// Leaves a free port alone. Otherwise it moves a movable server and changes node.port for the
// caller, who must write the settings afterwards and must not hold mutex_.
std::optional<std::string> LocalEngine::placeServer(const Key& key, Node& node, bool movable) {
  if (portIsFree(node.port)) return std::nullopt;
  const std::string what = node.role == "primary" ? "the primary" : "standby " + std::to_string(node.index);
  const std::string taken =
      "port " + std::to_string(node.port) + " of " + what + " is taken by another program";
  if (!movable) return taken + " (the manifest's pgport, which stays)";
  std::lock_guard lock(mutex_);
  Cluster* cluster = find(key);
  if (!cluster) return taken;
  std::set<int> inUse = takenPorts();
  for (const auto& [id, port] : cluster->movedPorts) inUse.insert(port);
  // The server's own port is ruled out as well, since another program holds it.
  inUse.insert(node.port);
  const auto port = choosePort(0, settings_.ports, inUse);
  if (!port) {
    return taken + ", and no other port is free in " + std::to_string(settings_.ports.first) + "-" +
           std::to_string(settings_.ports.last);
  }
  // Built before node.port is overwritten below, as it names both the old and the new address.
  const std::string note =
      what + " moved from " + local::address(node.port) + " to " + local::address(*port) + " (" + taken + ")";
  // A node the topology does not accept a port for has its move kept in movedPorts, which the
  // search above also avoids.
  if (!cluster->topology.setPort(node.index, *port)) cluster->movedPorts[node.index] = *port;
  // Keeps the manifest's port equal to the one the primary really uses.
  if (node.index == cluster->topology.primaryId()) cluster->resource.Spec.Database.Spec.PgPort = *port;
  cluster->moves.push_back(note);
  log("cluster " + key.second + " in " + key.first + ": " + note);
  persistOrLog();
  node.port = *port;
  return std::nullopt;
}

// Stops servers in the order given, so the caller must put the primary first. A failed stop is
// only logged: a caller about to move or delete data has to check for itself that the server is
// down, as runRestore does.
void LocalEngine::stopNodes(const Key& key, const std::vector<Node>& nodes) {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  // The primary first: its fast shutdown sends the standbys everything up to its shutdown checkpoint, so
  // they are in step when the cluster starts again.
  const auto tools = toolsOf(key);
  for (auto node = nodes.begin(); node != nodes.end(); ++node) {
    const std::string dir = layout.node(node->index);
    if (!tools->commands.running(dir)) continue;
    ChildResult stopped = tools->commands.stop(dir);
    if (!stopped.ok()) log("stopping " + clusterName(key, node->index) + ": " + stopped.describe());
  }
}

}  // namespace vexa::sandbox
