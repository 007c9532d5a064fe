/*
 * Answers cluster and backup requests from records in a map and moves those records through timed
 * states by comparing stored end times with the clock in its options. A public request method
 * hands its Locked handler to transact, which locks, ends what is due, runs the handler, ends what
 * is due again and passes the store's JSON to the persist callback if changed_ was set. So a
 * handler runs with the mutex held and sets changed_ when it alters a record. Nothing runs in the
 * background: a state whose time is up ends when the store is next used.
 */
#include "sandbox/engine/memory_engine.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <type_traits>
#include <utility>

#include "operator/pkg/apis/kvr/v1/register.h"
#include "platform/codec/json.h"
#include "platform/text/ascii.h"
#include "platform/codec/yaml_writer.h"
#include "sandbox/engine/engine_answers.h"

namespace vexa::sandbox {

namespace {

// Replaces a password only in the copy that show prints; the stored resource and the saved JSON
// keep the real text.
constexpr std::string_view kHidden = "(hidden)";

// The plural is formed by adding an "s", so the noun must be one that takes it: 1 gives "1
// standby", 0 gives "0 standbys".
std::string count(std::int64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

// Takes the name first and the namespace second, the reverse of find(); both are strings, so a
// swap would compile.
std::string notFound(const std::string& name, const std::string& namespaceName) {
  return "cluster " + name + " not found in namespace " + namespaceName;
}

}  // namespace

// The quoted names are the member names in the saved JSON, so changing one changes the format of
// states already written. The static is built on first use and lives until the program ends, which
// keeps the returned reference valid.
const codec::RecordInfo& StoredBackup::schema() {
  static const codec::RecordInfo info{"StoredBackup",
                                      {
                                          codec::field<&StoredBackup::Id>("Id"),
                                          codec::field<&StoredBackup::Method>("Method"),
                                          codec::field<&StoredBackup::Schedule>("Schedule"),
                                          codec::field<&StoredBackup::Keep>("Keep"),
                                          codec::field<&StoredBackup::State>("State"),
                                          codec::field<&StoredBackup::CompletesAt>("CompletesAt"),
                                      }};
  return info;
}

// The account is saved unsealed, so that after a load show can seal the same account again;
// sealing happens only when credentials go into an answer.
const codec::RecordInfo& MonitoringAccount::schema() {
  static const codec::RecordInfo info{"MonitoringAccount",
                                      {
                                          codec::field<&MonitoringAccount::userName>("UserName"),
                                          codec::field<&MonitoringAccount::password>("Password"),
                                      }};
  return info;
}

// SettlesAt belongs to the state inside Resource: both have to be saved for a transition to go on
// after a load.
const codec::RecordInfo& StoredCluster::schema() {
  static const codec::RecordInfo info{"StoredCluster",
                                      {
                                          codec::field<&StoredCluster::Resource>("Resource"),
                                          codec::field<&StoredCluster::Backups>("Backups"),
                                          codec::field<&StoredCluster::Monitoring>("Monitoring"),
                                          codec::field<&StoredCluster::SettlesAt>("SettlesAt"),
                                      }};
  return info;
}

// The counters are saved with the clusters so that numbering goes on after a load: with
// BackupCounter 1 the next backup id ends in "-2".
const codec::RecordInfo& StoredState::schema() {
  static const codec::RecordInfo info{"StoredState",
                                      {
                                          codec::field<&StoredState::BackupCounter>("BackupCounter"),
                                          codec::field<&StoredState::UidCounter>("UidCounter"),
                                          codec::field<&StoredState::Clusters>("Clusters"),
                                      }};
  return info;
}

msgs::Credentials sealMonitoringCredentials(const MonitoringAccount& account, std::string_view passphrase,
                                            const CredentialFault& fault) {
  using Kind = CredentialFault::Kind;
  using Target = CredentialFault::Target;
  // Decides for each field on its own whether the fault applies. Faults of the text or the key
  // come before sealing, faults of the sealed bytes after it.
  auto sealed = [&](std::string_view value, Target field) -> codec::Bytes {
    // A fault aimed at the user name leaves the password sealed normally, and the other way round.
    if (fault.kind == Kind::None || (fault.target != Target::Both && fault.target != field)) {
      return seal(textBytes(value), passphrase);
    }
    std::string text(value);
    std::string key(passphrase);
    if (fault.kind == Kind::Absent) return std::nullopt;
    // The result is well formed but opens only with the passphrase followed by "-other", which
    // lets a test show that nothing else is wrong with it.
    if (fault.kind == Kind::OtherPassphrase) key += "-other";
    // Inserted before sealing, so the value still opens: "zelmo" has 5 characters, 5 / 2 is 2, and
    // the client reads "ze\nlmo".
    if (fault.kind == Kind::LineFeed) text.insert(text.size() / 2, "\n");
    std::vector<std::uint8_t> bytes = seal(textBytes(text), key);
    // The two cuts fail at different points when opened: 8 bytes are too short to hold the nonce,
    // while 20 bytes get past that check and fail authentication.
    if (fault.kind == Kind::NoNonce) bytes.resize(8);
    if (fault.kind == Kind::NoTag) bytes.resize(20);
    // Changes the first byte after the nonce, so the nonce itself stays intact; the size check
    // keeps the index in range.
    if (fault.kind == Kind::FlippedBit && bytes.size() > kSealNonceSize) bytes[kSealNonceSize] ^= 0x01;
    return bytes;
  };
  return {.Username = sealed(account.userName, Target::Username),
          .Password = sealed(account.password, Target::Password)};
}

MemoryEngine::MemoryEngine(MemoryEngineOptions options) : options_(std::move(options)) {
  // Calling an empty std::function throws, and the clock is read without a check elsewhere. The
  // settle time and the persist callback stay optional and are tested where they are used.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

template <class Request>
msgs::ClusterResponse MemoryEngine::transact(const Request& request,
                                             msgs::ClusterResponse (MemoryEngine::*change)(const Request&)) {
  // Held through the persist callback as well, so states are written in the order of the changes.
  // The callback must not call back into the engine, because the mutex is not recursive.
  std::lock_guard lock(mutex_);
  // What the store was before this request, to go back to when its new state cannot be written.
  std::optional<Snapshot> before;
  // Taken before advance(), so that states ended by this very request are put back too. The whole
  // map is copied on each request, but only when there is a persist callback.
  if (options_.persist) before = Snapshot{clusters_, backupCounter_, uidCounter_};
  // Ending due states first lets the handler judge the cluster as it is now: with a settle time of
  // 3 s, a scale sent 3 s after the create is accepted.
  advance();
  msgs::ClusterResponse response = (this->*change)(request);
  advance();  // a change that takes no time is done already
  // Read and cleared together before the early return, so the next request starts from false. The
  // flag may already be set on entry, by an advance() in resource() or saveState(); that change is
  // then written with this request.
  const bool changed = std::exchange(changed_, false);
  if (!changed || !before) return response;
  const std::optional<std::string> failure = options_.persist(saveStateLocked());
  if (!failure) return response;
  // The counters go back along with the clusters, so a backup that was not stored uses up no
  // number.
  clusters_ = std::move(before->clusters);
  backupCounter_ = before->backupCounter;
  uidCounter_ = before->uidCounter;
  // A look (show) only moves a state along that the next look moves again; its answer stands. A change that
  // is not on disk would be lost at the next start, so it is not acknowledged.
  if (response.Status.Code != "ok" || std::is_same_v<Request, msgs::ShowClusterRequest> ||
      std::is_same_v<Request, msgs::RequestHeader>) {
    // The RequestHeader type stands for showBackups here. A handler that changes the store must
    // therefore take another request type, or its change would be acknowledged without being
    // stored.
    return response;
  }
  // Replaces the whole response, so credentials that create had put into it are dropped together
  // with the cluster they belonged to.
  return refusal(notStoredMessage(*failure));
}

// The public methods only pair a request with its handler. A handler must call the Locked forms
// and not these, which would lock the mutex a second time.
msgs::ClusterResponse MemoryEngine::create(const msgs::CreateClusterRequest& request) {
  return transact(request, &MemoryEngine::createLocked);
}

// Goes through transact like a change because a look can end a state, and that has to be persisted
// too.
msgs::ClusterResponse MemoryEngine::show(const msgs::ShowClusterRequest& request) {
  return transact(request, &MemoryEngine::showLocked);
}

msgs::ClusterResponse MemoryEngine::scale(const msgs::ScaleClusterRequest& request) {
  return transact(request, &MemoryEngine::scaleLocked);
}

msgs::ClusterResponse MemoryEngine::remove(const msgs::DeleteClusterRequest& request) {
  return transact(request, &MemoryEngine::removeLocked);
}

msgs::ClusterResponse MemoryEngine::backup(const msgs::BackupClusterRequest& request) {
  return transact(request, &MemoryEngine::backupLocked);
}

msgs::ClusterResponse MemoryEngine::showBackups(const msgs::RequestHeader& request) {
  return transact(request, &MemoryEngine::showBackupsLocked);
}

msgs::ClusterResponse MemoryEngine::restore(const msgs::RestoreClusterRequest& request) {
  return transact(request, &MemoryEngine::restoreLocked);
}

// Returns the resource with its real passwords, and unlike show does not end a "creating" that has
// no settle time. A state that ends here is marked in changed_ but not written until a request
// follows.
std::optional<kvr::v1::VexaCluster> MemoryEngine::resource(const std::string& namespaceName,
                                                           const std::string& name) {
  std::lock_guard lock(mutex_);
  advance();
  const Cluster* cluster = find(namespaceName, name);
  if (!cluster) return std::nullopt;
  // A copy, since a pointer into the map would not be protected once the lock is released.
  return cluster->resource;
}

namespace {

// No time becomes 0, the value that the stored records use for "none". Fractions of a millisecond
// are cut off.
std::int64_t millisecondsOf(std::optional<std::chrono::system_clock::time_point> at) {
  if (!at) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
}

// The clock counts finer than milliseconds, so not every stored instant fits in its time points.
bool fitsTheClock(std::int64_t milliseconds) {
  // On a clock that counts nanoseconds this is 9223372036854, since the largest 64-bit count is
  // divided by 1000000.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max())
          .count();
  return milliseconds >= -kLimit && milliseconds <= kLimit;
}

// The inverse of millisecondsOf. The value must have passed fitsTheClock, because converting a
// larger one overflows the clock's count.
std::optional<std::chrono::system_clock::time_point> timeOf(std::int64_t milliseconds) {
  if (milliseconds == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

}  // namespace

std::string MemoryEngine::saveState() {
  std::lock_guard lock(mutex_);
  // Keeps states whose time is up out of the text. changed_ is left set, so a persist callback
  // still gets them with the next request.
  advance();
  return saveStateLocked();
}

// Needs the mutex held. The map is ordered by namespace and then name, so equal stores give equal
// text, whatever order the clusters were created in.
std::string MemoryEngine::saveStateLocked() const {
  StoredState state{.BackupCounter = static_cast<std::int64_t>(backupCounter_),
                    .UidCounter = static_cast<std::int64_t>(uidCounter_),
                    .Clusters = std::vector<StoredCluster>{}};
  for (const auto& [key, cluster] : clusters_) {
    state.Clusters->push_back({.Resource = cluster.resource,
                               .Backups = cluster.backups,
                               .Monitoring = cluster.monitoring,
                               .SettlesAt = millisecondsOf(cluster.settlesAt)});
  }
  return codec::writeJson(state);
}

// Returns nothing on success and the reason otherwise. All checks work on a local map that
// replaces the store only at the end, so a failed load changes nothing. States already over are
// loaded as they are and end at the next advance().
std::optional<std::string> MemoryEngine::loadState(std::string_view json) {
  StoredState state;
  if (auto error = codec::readJson(json, state)) return error;
  // The counters are unsigned in the engine, where -1 would turn into 18446744073709551615.
  if (state.BackupCounter < 0 || state.UidCounter < 0) return std::string("negative counter");
  std::map<Key, Cluster> clusters;
  for (StoredCluster& stored : state.Clusters.value_or(std::vector<StoredCluster>{})) {
    // The key is not stored on its own but taken from the resource's metadata. It is a copy, so it
    // stays usable after the resource is moved out below.
    const Key key{stored.Resource.ObjectMeta.Namespace, stored.Resource.ObjectMeta.Name};
    if (key.first.empty() || key.second.empty()) return std::string("a cluster without a name or namespace");
    // Without this check the later record would silently replace the earlier one.
    if (clusters.contains(key)) return "cluster " + key.second + " in " + key.first + " stored twice";
    // Copies the list, so stored.Backups is still whole when it is read again below; an absent
    // list counts as empty.
    const auto backups = stored.Backups.value_or(std::vector<StoredBackup>{});
    // Has to come before any conversion with timeOf: the settle time is converted just below, a
    // backup's end only later in advance().
    if (!fitsTheClock(stored.SettlesAt) ||
        !std::all_of(backups.begin(), backups.end(),
                     [](const StoredBackup& backup) { return fitsTheClock(backup.CompletesAt); })) {
      return "cluster " + key.second + " in " + key.first + ": a time out of range";
    }
    clusters[key] = Cluster{.resource = std::move(stored.Resource),
                            .backups = stored.Backups.value_or(std::vector<StoredBackup>{}),
                            .monitoring = std::move(stored.Monitoring),
                            .settlesAt = timeOf(stored.SettlesAt)};
  }
  // Parsing and checking touch only locals, so requests are held up just for the exchange.
  std::lock_guard lock(mutex_);
  clusters_ = std::move(clusters);
  backupCounter_ = static_cast<std::uint64_t>(state.BackupCounter);
  uidCounter_ = static_cast<std::uint64_t>(state.UidCounter);
  return std::nullopt;
}

// Needs the mutex held, and runs before and after every handler. It sets changed_ but leaves
// persisting to transact.
void MemoryEngine::advance() {
  // Read once, so that all records are compared with the same instant.
  const auto now = options_.now();
  bool& changed = changed_;
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    Cluster& cluster = it->second;
    for (Backup& entry : cluster.backups) {
      // The test for 0 must come first: timeOf gives no value for 0, and dereferencing that would
      // be undefined.
      if (entry.State == "running" && entry.CompletesAt != 0 && *timeOf(entry.CompletesAt) <= now) {
        entry.State = "completed";
        entry.CompletesAt = 0;
        changed = true;
      }
    }
    // The end itself counts as over: with a settle time of 3 s a cluster is still "creating" after
    // 2999 ms and "running" after 3000.
    if (cluster.settlesAt && *cluster.settlesAt <= now) {
      changed = true;
      cluster.settlesAt.reset();
      if (cluster.resource.Status.State.value == "deleting") {
        // erase returns the next element, so the increment below is skipped; the cluster's backups
        // go with it.
        it = clusters_.erase(it);
        continue;
      }
      // Creating, scaling and restoring all end here in the same state.
      cluster.resource.Status.State = kvr::v1::VexaClusterState{"running"};
    }
    ++it;
  }
}

// Overwrites a transition already under way. Only a delete makes use of that, as scale and restore
// ask busy() first and create starts with a new record.
void MemoryEngine::begin(Cluster& cluster, std::string_view state) {
  changed_ = true;
  cluster.resource.Status.State = kvr::v1::VexaClusterState{std::string(state)};
  // A settle time of zero ends the state at the look that follows every handler.
  cluster.settlesAt = options_.now() + options_.settle.value_or(std::chrono::milliseconds(0));
}

// A change while another is under way is refused; without a settle time nothing is ever under way.
std::optional<std::string> MemoryEngine::busy(const Cluster& cluster, const std::string& name) const {
  // The end time decides, not the state's name: without a settle time a cluster still called
  // "creating" can be scaled at once. A running backup sets no settlesAt and so does not make its
  // cluster busy.
  if (!cluster.settlesAt) return std::nullopt;
  const std::string& state = cluster.resource.Status.State.value;
  if (state == "deleting") return "cluster " + name + " is being deleted";
  return "cluster " + name + " is " + state + ": try again when it is running";
}

// The pointer stays valid while other clusters are added or erased, since map elements do not
// move, but not once this cluster is erased. Callers hold the mutex.
MemoryEngine::Cluster* MemoryEngine::find(const std::string& namespaceName, const std::string& name) {
  const auto found = clusters_.find({namespaceName, name});
  return found == clusters_.end() ? nullptr : &found->second;
}

// All checks come before the first write, so a refusal leaves no record behind and uses up no
// number.
msgs::ClusterResponse MemoryEngine::createLocked(const msgs::CreateClusterRequest& request) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  if (request.Name.empty()) return refusal("cluster name is empty");
  if (request.Namespace.empty()) return refusal("namespace of cluster " + request.Name + " is empty");
  if (database.Image.empty()) return refusal("database image of cluster " + request.Name + " is empty");
  if (database.ImageTag.empty()) return refusal("database imageTag of cluster " + request.Name + " is empty");
  if (database.StandbyCount < 0) {
    return refusal("standbyCount " + std::to_string(database.StandbyCount) + " of cluster " + request.Name +
                   " is negative");
  }
  if (find(request.Namespace, request.Name)) {
    return refusal("cluster " + request.Name + " already exists in namespace " + request.Namespace);
  }
  // Inserts an empty record; the duplicate check above makes sure that no existing one is
  // overwritten.
  Cluster& cluster = clusters_[{request.Namespace, request.Name}];
  kvr::v1::VexaCluster& resource = cluster.resource;
  resource = newClusterResource(request, ++uidCounter_, options_.now());
  if (options_.settle) {
    begin(cluster, "creating");
  } else {
    // Without a settle time the creation takes one look to finish (see show).
    resource.Status.State = kvr::v1::VexaClusterState{"creating"};
    changed_ = true;
  }

  msgs::ClusterResponse response =
      ok({"Creating cluster " + request.Name + " in namespace " + request.Namespace + ": image " +
          database.Image + ":" + database.ImageTag + ", " + count(database.StandbyCount, "standby")});
  if (request.Spec.QueryRouter.Enabled) response.Results->push_back("Query router enabled");
  if (request.Spec.Backup.Enabled) {
    // NumBackupsToKeep is text in this request and is repeated as given. The schedule gets no
    // entry in cluster.backups.
    response.Results->push_back("Scheduled backups at '" + request.Spec.Backup.Schedule + "', keeping " +
                                request.Spec.Backup.NumBackupsToKeep);
  }
  if (database.EnableMonitorMode == "Yes") {
    // The account itself is kept whole; a configured fault breaks only the sealed copy in the
    // answer.
    cluster.monitoring = MonitoringAccount{.userName = "zelmo", .password = randomAlphanumeric(20)};
    response.Results->push_back("Monitoring enabled");
    response.Credentials = sealMonitoringCredentials(*cluster.monitoring, options_.credentialPassphrase,
                                                     options_.credentialFault);
  }
  return response;
}

msgs::ClusterResponse MemoryEngine::showLocked(const msgs::ShowClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  Cluster* cluster = find(header.Namespace, header.Name);
  if (!cluster) return refusal(notFound(header.Name, header.Namespace));
  // Only the comparison ignores case; the refusal below quotes the format as it was sent.
  const std::string format = text::lowerAscii(request.OutputFormat);
  // Passwords are not shown back; that they were given is.
  kvr::v1::VexaCluster shown = cluster->resource;
  kvr::v1::VexaDatabaseSpec& database = shown.Spec.Database.Spec;
  // Just these three are masked, so another secret added to the spec has to be listed here or show
  // would print it.
  for (std::string* secret : {&database.Password, &database.CorvanPassword, &database.ReplPassword}) {
    if (!secret->empty()) *secret = kHidden;
  }
  msgs::ClusterResponse response;
  if (format == "yaml") {
    response = ok(codec::writeYamlLines(shown));
  } else if (format == "json") {
    // The whole JSON text is one entry of Results, while YAML gives one entry per line.
    response = ok({codec::writeJson(shown)});
  } else {
    // Returns before the state is moved on below, so a look with a bad format does not count as
    // the one that ends a creation.
    return refusal("unsupported output format " + request.OutputFormat + " (yaml or json)");
  }
  // Asking for credentials of a cluster without an account is no error; the answer just carries
  // none.
  if (request.GetCredentials && cluster->monitoring) {
    response.Credentials = sealMonitoringCredentials(*cluster->monitoring, options_.credentialPassphrase,
                                                     options_.credentialFault);
  }
  // Without a settle time creation takes one look to finish: a poll right after a create sees it under way,
  // the next one running.
  if (!options_.settle && cluster->resource.Status.State.value == "creating") {
    // The response was built above and still says "creating".
    cluster->resource.Status.State = kvr::v1::VexaClusterState{"running"};
    changed_ = true;
  }
  return response;
}

msgs::ClusterResponse MemoryEngine::scaleLocked(const msgs::ScaleClusterRequest& request) {
  Cluster* cluster = find(request.Namespace, request.Name);
  if (!cluster) return refusal(notFound(request.Name, request.Namespace));
  if (request.StandbyCount < 0) {
    return refusal("standby count " + std::to_string(request.StandbyCount) + " is negative");
  }
  if (auto refused = busy(*cluster, request.Name)) return refusal(*refused);
  // The new count is visible at once, also while the state is still "scaling".
  cluster->resource.Spec.Database.Spec.StandbyCount = request.StandbyCount;
  if (options_.settle) begin(*cluster, "scaling");
  changed_ = true;
  return ok({"Cluster " + request.Name + " scaled to " + count(request.StandbyCount, "standby")});
}

msgs::ClusterResponse MemoryEngine::removeLocked(const msgs::DeleteClusterRequest& request) {
  // A repeated delete (the client retries after a lost answer) finds nothing and still succeeds.
  Cluster* cluster = find(request.Namespace, request.Name);
  if (!cluster) {
    return ok(
        {"Cluster " + request.Name + " not found in namespace " + request.Namespace + ", nothing to delete"});
  }
  // Answered without calling begin() again, so repeating a delete does not push its end back. Any
  // other transition is cut short, since busy() is not asked here.
  if (cluster->settlesAt && cluster->resource.Status.State.value == "deleting") {
    return ok({"Cluster " + request.Name + " is being deleted already"});
  }
  if (options_.settle) {
    // The record stays until advance() erases it, and until then a create with the same name is
    // refused as a duplicate.
    begin(*cluster, "deleting");
  } else {
    // Leaves the cluster pointer dangling, so the lines below use only the request.
    clusters_.erase({request.Namespace, request.Name});
    changed_ = true;
  }
  std::vector<std::string> lines{"Cluster " + request.Name + " deleted"};
  // Only adds a line to the answer.
  if (request.DeleteData) lines.push_back("Data of cluster " + request.Name + " deleted");
  return ok(std::move(lines));
}

msgs::ClusterResponse MemoryEngine::backupLocked(const msgs::BackupClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  Cluster* cluster = find(header.Namespace, header.Name);
  if (!cluster) return refusal(notFound(header.Name, header.Namespace));
  const std::string method = request.Method.empty() ? "krel" : request.Method;
  if (method != "krel" && method != "pgdump") {
    return refusal("unsupported backup method " + request.Method + " (krel or pgdump)");
  }
  if (request.NumBackupsToKeep < 0) {
    return refusal("number of backups to keep " + std::to_string(request.NumBackupsToKeep) + " is negative");
  }
  if (auto refused = busy(*cluster, header.Name)) return refusal(*refused);
  // The id is drawn after all checks, so refused requests leave no gap in the numbers; a schedule
  // takes a number as well.
  Backup& entry = cluster->backups.emplace_back(Backup{.Id = nextBackupId(),
                                                       .Method = method,
                                                       .Schedule = request.Schedule,
                                                       .Keep = request.NumBackupsToKeep,
                                                       .State = {},
                                                       .CompletesAt = 0});
  changed_ = true;
  // A schedule keeps its empty state and an end of 0, so advance() passes it by.
  if (entry.Schedule.empty()) {
    entry.State = "completed";
    // With a settle time of 3 s and the clock at 1797422403 s, CompletesAt becomes 1797422406000.
    if (options_.settle) {
      entry.State = "running";
      // Never 0, which means done: a backup that takes no time completes at the next look.
      entry.CompletesAt = std::max<std::int64_t>(1, millisecondsOf(options_.now() + *options_.settle));
    }
    return ok({"Backup " + entry.Id + " of cluster " + header.Name + " started (method " + method + ")"});
  }
  return ok({"Scheduled backups of cluster " + header.Name + " at '" + entry.Schedule + "' (method " +
             method + "), keeping " + std::to_string(entry.Keep)});
}

msgs::ClusterResponse MemoryEngine::showBackupsLocked(const msgs::RequestHeader& request) {
  Cluster* cluster = find(request.Namespace, request.Name);
  if (!cluster) return refusal(notFound(request.Name, request.Namespace));
  if (cluster->backups.empty()) return ok({"No backups of cluster " + request.Name});
  std::vector<std::string> lines;
  // Entries come in the order they were made, as new ones are appended. Keep is only printed and
  // removes nothing.
  for (const Backup& entry : cluster->backups) {
    std::string line = entry.Id + "  " + entry.Method + "  " +
                       (entry.Schedule.empty()
                            ? std::string("now")
                            : "scheduled '" + entry.Schedule + "', keeping " + std::to_string(entry.Keep));
    // With timed changes a backup shows how far it is.
    if (options_.settle && entry.Schedule.empty()) line += "  " + entry.State;
    lines.push_back(std::move(line));
  }
  return ok(std::move(lines));
}

msgs::ClusterResponse MemoryEngine::restoreLocked(const msgs::RestoreClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  Cluster* cluster = find(header.Namespace, header.Name);
  if (!cluster) return refusal(notFound(header.Name, header.Namespace));
  // The id and the kind of entry are checked before busy(), so a wrong id is reported as such even
  // while the cluster is scaling.
  const auto entry = std::find_if(cluster->backups.begin(), cluster->backups.end(),
                                  [&](const Backup& b) { return b.Id == request.BackupId; });
  if (entry == cluster->backups.end()) {
    return refusal("backup '" + request.BackupId + "' not found for cluster " + header.Name);
  }
  if (!entry->Schedule.empty()) {
    return refusal("backup " + entry->Id + " of cluster " + header.Name + " is a schedule, not a backup");
  }
  if (auto refused = busy(*cluster, header.Name)) return refusal(*refused);
  if (entry->State != "completed") {
    return refusal("backup " + entry->Id + " of cluster " + header.Name + " is still running");
  }
  // Only the state changes. Without a settle time nothing in the record does, so changed_ stays
  // false and nothing is persisted.
  if (options_.settle) begin(*cluster, "restoring");
  std::string line = "Cluster " + header.Name + " restored from backup " + entry->Id;
  if (!request.RestoreTimestamp.empty()) line += " to " + request.RestoreTimestamp;
  return ok({std::move(line)});
}

// The counter is shared by all clusters and keeps ids apart within one second: the clock at
// 1797422400 s and a first backup give "20261216-120000-1".
std::string MemoryEngine::nextBackupId() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(options_.now());
  std::tm utc{};
  // Writes into the local variable, unlike gmtime, which uses a buffer shared by the whole
  // process.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string(stamp) + "-" + std::to_string(++backupCounter_);
}

// Unique within the sandbox and shaped like the random UIDs that Kubernetes gives, but predictable.
}  // namespace vexa::sandbox
