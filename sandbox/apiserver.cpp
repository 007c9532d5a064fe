/*
 * Plays a cluster API server out of memory: requests arrive as method, path and JSON body, and the
 * clusters they act on are records in a map. handle() picks the route, post() decodes the body and
 * runs the handler under the lock, with advance() before and after it to finish changes whose time
 * has come. An optional settle time sets how long a change stays under way. After a change the
 * whole store goes to options_.persist as JSON, which loadState() can read back. The YAML writer
 * at the top renders a cluster for show().
 */
#include "sandbox/apiserver.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <type_traits>

#include "operator/pkg/apis/kvr/v1/register.h"
#include "platform/codec/base64.h"
#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/codec/yaml_scalar.h"
#include "platform/text/ascii.h"

namespace vexa::sandbox {

namespace {

constexpr std::string_view kHidden = "(hidden)";

// Would a plain scalar with this spelling read back as this very text?
bool needsQuotes(std::string_view text) {
  if (text.empty()) return true;
  // Text that the codec would read as another type needs quotes: the string 123 written plain
  // would come back as a number.
  if (codec::typePlainScalar(text).type != codec::PlainScalar::Type::Text) return true;
  // The older booleans, which some readers still take as such.
  static constexpr std::array<std::string_view, 7> kOldBooleans{"y", "n", "yes", "no", "on", "off", "~"};
  // The comparison is in lower case, so NO and Off are quoted as well as no and off.
  if (std::find(kOldBooleans.begin(), kOldBooleans.end(), text::lowerAscii(text)) != kOldBooleans.end())
    return true;
  // These characters can have a meaning of their own at the start of a scalar. The test is broader
  // than YAML demands: -x would be legal plain but is quoted as well, which costs nothing.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(text.front()) != std::string_view::npos) return true;
  // A reader drops a trailing space and takes a trailing colon for the end of a mapping key.
  if (text.back() == ' ' || text.back() == ':') return true;
  // Only the pairs are special inside a text: "a: b" would read as a mapping and "a #b" would lose
  // its tail as a comment, while a:b and a#b stay plain.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Returns the text as it is when it survives plain, otherwise as a double-quoted scalar, the YAML
// style that knows backslash escapes. Keys and values of text maps both go through here.
std::string yamlText(std::string_view text) {
  if (!needsQuotes(text)) return std::string(text);
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 sequences, are not
  // negative and so do not pass for control characters; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Exactly enough for a backslash, the x, two hex digits and the closing zero: byte 0x1b
          // becomes \x1b.
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A zero time means that no time is set and prints as null. A formatted one still passes through
// yamlText, because a plain timestamp may be typed as something other than text.
std::string yamlTime(const codec::Time& time) {
  return time.isZero() ? std::string("null") : yamlText(codec::formatTime(time));
}

void appendYaml(const codec::RecordInfo& info, const void* record, std::size_t indent,
                std::vector<std::string>& lines);

// A nested record as an indented section, or {} when it has nothing to show.
void appendSection(const std::string& head, const codec::RecordInfo& info, const void* record,
                   std::size_t indent, std::vector<std::string>& lines) {
  const std::size_t before = lines.size();
  lines.push_back(head);
  appendYaml(info, record, indent + 2, lines);
  // If the nested record added no line, the head is still the last one, and "Status:" turns into
  // "Status: {}". A bare head would read back as null instead of an empty mapping.
  if (lines.size() == before + 1) lines.back() += " {}";
}

// Appends one record, field by field, at the given indent. Nested records recurse through
// appendSection with two more spaces, and list items recurse at indent 0 and are shifted
// afterwards. Each kind keeps null and empty apart wherever its type can express both.
void appendYaml(const codec::RecordInfo& info, const void* record, std::size_t indent,
                std::vector<std::string>& lines) {
  const std::string pad(indent, ' ');
  // The cast only satisfies the parameter type of flatten; the targets are read here and not
  // written.
  for (const codec::BoundField& field : codec::flatten(info, const_cast<void*>(record))) {
    if (codec::omitted(*field.info, field.target)) continue;
    const std::string head = pad + std::string(field.info->key) + ":";
    switch (field.info->kind) {
      case codec::Kind::Text:
        lines.push_back(head + " " + yamlText(*static_cast<const std::string*>(field.target)));
        break;
      case codec::Kind::Int32:
        lines.push_back(head + " " + std::to_string(*static_cast<const std::int32_t*>(field.target)));
        break;
      case codec::Kind::Int64:
        lines.push_back(head + " " + std::to_string(*static_cast<const std::int64_t*>(field.target)));
        break;
      case codec::Kind::Bool:
        lines.push_back(head + (*static_cast<const bool*>(field.target) ? " true" : " false"));
        break;
      // An unset list prints null, an empty one [], and a filled one takes a line for each item.
      // The dashes stand at the indent of the key, which YAML allows for a sequence inside a
      // mapping.
      case codec::Kind::TextSequence: {
        const auto& list = *static_cast<const codec::TextList*>(field.target);
        if (!list) {
          lines.push_back(head + " null");
        } else if (list->empty()) {
          lines.push_back(head + " []");
        } else {
          lines.push_back(head);
          for (const std::string& item : *list) lines.push_back(pad + "- " + yamlText(item));
        }
        break;
      }
      case codec::Kind::ByteSequence: {
        const auto& bytes = *static_cast<const codec::Bytes*>(field.target);
        // Base64 may consist of digits alone, such as 1234, and that of an empty array is an empty
        // text, so the result needs the same quoting check as other text.
        lines.push_back(head + " " + (bytes ? yamlText(codec::encodeBase64(*bytes)) : std::string("null")));
        break;
      }
      case codec::Kind::Record:
      case codec::Kind::Embedded:  // flatten has resolved these already
        appendSection(head, field.info->nested(), field.target, indent, lines);
        break;
      case codec::Kind::TextMapping: {
        const auto& map = *static_cast<const codec::TextMap*>(field.target);
        if (map.empty()) {
          lines.push_back(head + " {}");
          break;
        }
        lines.push_back(head);
        for (const auto& [key, text] : map)
          lines.push_back(pad + "  " + yamlText(key) + ": " + yamlText(text));
        break;
      }
      case codec::Kind::RecordList: {
        const codec::Slots& slots = *field.info->slots;
        if (!slots.present(field.target)) {
          lines.push_back(head + " null");
          break;
        }
        const std::size_t count = slots.count(field.target);
        if (count == 0) {
          lines.push_back(head + " []");
          break;
        }
        lines.push_back(head);
        for (std::size_t i = 0; i < count; ++i) {
          // Each item is rendered on its own at indent 0 and then prefixed: the first line gets
          // the dash and the others two spaces, so they line up. With a pad of two spaces, "name:
          // a" and "size: 1" become "  - name: a" and "    size: 1".
          std::vector<std::string> item;
          appendYaml(field.info->nested(), slots.item(field.target, i), 0, item);
          // An item without any line would otherwise vanish from the list and change its length,
          // so it is shown as "- {}".
          if (item.empty()) item.push_back("{}");
          for (std::size_t j = 0; j < item.size(); ++j)
            lines.push_back(pad + (j == 0 ? "- " : "  ") + item[j]);
        }
        break;
      }
      case codec::Kind::OptionalRecord:
        // An optional record is reached through the same slots as a list, with its value at index
        // 0. That slot may be read only after present() has confirmed it.
        if (field.info->slots->present(field.target)) {
          appendSection(head, field.info->nested(), field.info->slots->item(field.target, 0), indent, lines);
        } else {
          lines.push_back(head + " null");
        }
        break;
      case codec::Kind::OptionalInt64: {
        const auto& number = *static_cast<const std::optional<std::int64_t>*>(field.target);
        lines.push_back(head + " " + (number ? std::to_string(*number) : std::string("null")));
        break;
      }
      case codec::Kind::OptionalBool: {
        const auto& flag = *static_cast<const std::optional<bool>*>(field.target);
        lines.push_back(head + (!flag ? " null" : *flag ? " true" : " false"));
        break;
      }
      case codec::Kind::Time:
        lines.push_back(head + " " + yamlTime(*static_cast<const codec::Time*>(field.target)));
        break;
      case codec::Kind::OptionalTime: {
        const auto& time = *static_cast<const std::optional<codec::Time>*>(field.target);
        lines.push_back(head + " " + (time ? yamlTime(*time) : std::string("null")));
        break;
      }
    }
  }
}

msgs::ClusterResponse ok(std::vector<std::string> results) {
  return {.Results = std::move(results), .Status = {.Code = "ok"}};
}

// A handler's refusal is an ordinary answer: post() sends it with HTTP status 200, and the client
// learns of the failure from the code in Status. Only for a body that cannot be decoded does
// post() pair it with 400.
msgs::ClusterResponse refusal(std::string message) {
  return {.Status = {.Code = "error", .Msg = std::move(message)}};
}

// Adds a plain s unless n is exactly 1: "0 standbys", "1 standby", "2 standbys". The noun must
// form its plural that way.
std::string count(std::int64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string notFound(const std::string& name, const std::string& namespaceName) {
  return "cluster " + name + " not found in namespace " + namespaceName;
}

// For requests that reach no handler, such as an unknown path or a wrong method. The body is a
// bare status instead of a cluster response.
ApiAnswer errorAnswer(int status, std::string message) {
  return {status, codec::writeJson(msgs::Status{.Code = "error", .Msg = std::move(message)}), {}};
}

}  // namespace

// The quoted keys name the members in the JSON of the saved state, so renaming one changes the
// format that loadState has to read. The record is built on the first call and shared by reference
// afterwards.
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

// The account belongs to the saved state because its password is random: show() has to seal the
// same one that create() handed out, even after a reload.
const codec::RecordInfo& MonitoringAccount::schema() {
  static const codec::RecordInfo info{"MonitoringAccount",
                                      {
                                          codec::field<&MonitoringAccount::userName>("UserName"),
                                          codec::field<&MonitoringAccount::password>("Password"),
                                      }};
  return info;
}

// SettlesAt is in milliseconds since the epoch, with 0 for a cluster that has no change under way.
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

// Both counters are saved along with the clusters, so that ids given out after a reload carry on
// from the earlier ones instead of repeating them.
const codec::RecordInfo& StoredState::schema() {
  static const codec::RecordInfo info{"StoredState",
                                      {
                                          codec::field<&StoredState::BackupCounter>("BackupCounter"),
                                          codec::field<&StoredState::UidCounter>("UidCounter"),
                                          codec::field<&StoredState::Clusters>("Clusters"),
                                      }};
  return info;
}

std::vector<std::string> writeYamlLines(const codec::RecordInfo& info, const void* record) {
  std::vector<std::string> lines;
  appendYaml(info, record, 0, lines);
  return lines;
}

msgs::Credentials sealMonitoringCredentials(const MonitoringAccount& account, std::string_view passphrase,
                                            const CredentialFault& fault) {
  using Kind = CredentialFault::Kind;
  using Target = CredentialFault::Target;
  // Seals one of the two values, with the requested fault if it aims at this field.
  // OtherPassphrase and LineFeed alter the input, so the seal itself is well formed; the remaining
  // kinds leave the value out or damage the bytes after sealing. Keep the two groups on their own
  // sides of the call to seal.
  auto sealed = [&](std::string_view value, Target field) -> codec::Bytes {
    if (fault.kind == Kind::None || (fault.target != Target::Both && fault.target != field)) {
      return seal(textBytes(value), passphrase);
    }
    std::string text(value);
    std::string key(passphrase);
    if (fault.kind == Kind::Absent) return std::nullopt;
    if (fault.kind == Kind::OtherPassphrase) key += "-other";
    // The break goes in the middle, so trimming the ends does not remove it: a text of 20
    // characters gets it after the tenth, one of 5 after the second.
    if (fault.kind == Kind::LineFeed) text.insert(text.size() / 2, "\n");
    std::vector<std::uint8_t> bytes = seal(textBytes(text), key);
    if (fault.kind == Kind::NoNonce) bytes.resize(8);
    if (fault.kind == Kind::NoTag) bytes.resize(20);
    // The exclusive or changes the byte whatever its value was. The size check keeps the index
    // inside the sealed bytes.
    if (fault.kind == Kind::FlippedBit && bytes.size() > kSealNonceSize) bytes[kSealNonceSize] ^= 0x01;
    return bytes;
  };
  return {.Username = sealed(account.userName, Target::Username),
          .Password = sealed(account.password, Target::Password)};
}

Apiserver::Apiserver(ApiserverOptions options) : options_(std::move(options)) {
  // The rest of the class calls options_.now without checking it, so an empty one must be replaced
  // here. A caller that supplies its own clock controls when changes settle and what the
  // timestamps say.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

// Decodes the body into the request and answers with what the handler makes of it; a body that does not fit
// the request is the client's fault, so 400 with the decoder's text. Handlers run under the lock, so each
// request sees and leaves the store whole.
template <class Request>
ApiAnswer Apiserver::post(std::string_view body, msgs::ClusterResponse (Apiserver::*handler)(const Request&),
                          Outcome& outcome) {
  Request request;
  // On failure the subject stays empty and quiet stays unset, so handle() logs the decoder's text
  // even for a show request that asked for silence.
  if (auto error = codec::readJson(body, request)) {
    outcome.status = {.Code = "error", .Msg = *error};
    return {400, codec::writeJson(refusal(*error)), {}};
  }
  // Chosen at compile time: some requests carry a nested RequestHeader, others have Name and
  // Namespace themselves. The request of /backups/show is a bare RequestHeader and takes the
  // second branch.
  if constexpr (requires { request.RequestHeader; }) {
    outcome.subject = request.RequestHeader.Name + " in " + request.RequestHeader.Namespace;
  } else {
    outcome.subject = request.Name + " in " + request.Namespace;
  }
  if constexpr (std::is_same_v<Request, msgs::ShowClusterRequest>) outcome.quiet = request.SuppressLogs;
  msgs::ClusterResponse response;
  {
    std::lock_guard lock(mutex_);
    // Changes that are due must be finished before the handler looks. Otherwise a cluster whose
    // settle time has passed would still be refused as busy, or a deleted one would still be
    // found.
    advance();
    response = (this->*handler)(request);
    advance();  // a change that takes no time is done already
    // Saving happens with the lock held, so the saved states follow the order of the changes. It
    // has to use saveStateLocked, as saveState would lock the mutex again. changed_ is also set by
    // advance(), so a change that merely ran out of time is saved as well.
    if (changed_ && options_.persist) options_.persist(saveStateLocked());
    changed_ = false;
  }
  outcome.status = response.Status;
  return {200, codec::writeJson(response), outcome.subject};
}

ApiAnswer Apiserver::handle(std::string_view method, std::string_view target, std::string_view body) {
  struct Route {
    std::string_view path;
    std::string_view method;
  };
  // The table decides between 404, 405 and going on; the chain of comparisons below picks the
  // handler. A new path needs an entry in both, because the last else takes whatever is left and
  // treats it as /backups/show.
  static constexpr std::array<Route, 8> kRoutes{{
      {"/clusters/create", "POST"},
      {"/clusters/show", "POST"},
      {"/clusters/scale", "POST"},
      {"/clusters/delete", "POST"},
      {"/clusters/backup", "POST"},
      {"/clusters/restore", "POST"},
      {"/backups/show", "POST"},
      {"/version", "GET"},
  }};
  // The whole target must match, so a trailing slash or a query string leads to 404. The path is
  // looked up before the method: GET on /clusters/create gives 405 and names POST as the method to
  // use.
  const auto route =
      std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.path == target; });
  if (route == kRoutes.end()) {
    log(std::string(method) + " " + std::string(target) + ": no such endpoint");
    return errorAnswer(404, "no endpoint " + std::string(target));
  }
  if (route->method != method) {
    log(std::string(method) + " " + std::string(target) + ": method not allowed");
    return errorAnswer(405, "method " + std::string(method) + " is not allowed for " + std::string(target) +
                                ", only " + std::string(route->method));
  }
  // Answered from the options alone, without the lock and without moving the clusters on.
  if (target == "/version") {
    log("GET /version");
    return {200,
            codec::writeJson(msgs::VersionResponse{.Version = options_.version, .Status = {.Code = "ok"}}),
            {}};
  }

  Outcome outcome;
  ApiAnswer answer;
  if (target == "/clusters/create") {
    answer = post(body, &Apiserver::create, outcome);
  } else if (target == "/clusters/show") {
    answer = post(body, &Apiserver::show, outcome);
  } else if (target == "/clusters/scale") {
    answer = post(body, &Apiserver::scale, outcome);
  } else if (target == "/clusters/delete") {
    answer = post(body, &Apiserver::remove, outcome);
  } else if (target == "/clusters/backup") {
    answer = post(body, &Apiserver::backup, outcome);
  } else if (target == "/clusters/restore") {
    answer = post(body, &Apiserver::restore, outcome);
  } else {
    answer = post(body, &Apiserver::showBackups, outcome);
  }
  if (!outcome.quiet) {
    std::string line = std::string(method) + " " + std::string(target);
    // After post(), a status other than 200 means that the body did not decode. There is no
    // subject then, so the line shows the status and the error text.
    if (answer.status != 200) {
      line += ": status " + std::to_string(answer.status) + ": " + outcome.status.Msg;
    } else {
      line += " " + outcome.subject + ": " + outcome.status.Code;
      if (!outcome.status.Msg.empty()) line += ": " + outcome.status.Msg;
    }
    log(line);
  }
  return answer;
}

std::optional<kvr::v1::VexaCluster> Apiserver::resource(const std::string& namespaceName,
                                                        const std::string& name) {
  // The cluster is copied while the lock is held, so the caller can go on using it after other
  // requests have changed or erased the original. Due changes are finished first, as they are for
  // a request.
  std::lock_guard lock(mutex_);
  advance();
  const Cluster* cluster = find(namespaceName, name);
  if (!cluster) return std::nullopt;
  return cluster->resource;
}

namespace {

// No time becomes 0, and timeOf turns 0 back into no time. Finer parts are cut off, so a settle
// time that went through a save may lie up to a millisecond earlier.
std::int64_t millisecondsOf(std::optional<std::chrono::system_clock::time_point> at) {
  if (!at) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
}

// The clock counts finer than milliseconds, so not every stored instant fits in its time points.
bool fitsTheClock(std::int64_t milliseconds) {
  // Where the clock counts nanoseconds in 64 bits, the limit is 9223372036854 milliseconds. A
  // larger value would overflow when timeOf converts it to the clock's unit.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max())
          .count();
  return milliseconds >= -kLimit && milliseconds <= kLimit;
}

// The value must have passed fitsTheClock if it comes from outside. The epoch itself cannot be
// expressed, since 0 stands for no time.
std::optional<std::chrono::system_clock::time_point> timeOf(std::int64_t milliseconds) {
  if (milliseconds == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

}  // namespace

std::string Apiserver::saveState() {
  std::lock_guard lock(mutex_);
  advance();
  return saveStateLocked();
}

// The caller must hold the lock. The map is ordered by namespace and then name, so the clusters
// are written in that order and not in the order of their creation.
std::string Apiserver::saveStateLocked() const {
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

// Replaces the whole store, or returns the reason and leaves it untouched: everything is decoded
// and checked in a local map first, and the lock is taken only for the exchange. Loading does not
// set changed_, so it does not cause a save by itself.
std::optional<std::string> Apiserver::loadState(std::string_view json) {
  StoredState state;
  if (auto error = codec::readJson(json, state)) return error;
  // The counters are unsigned in memory, where -1 would turn into 18446744073709551615.
  if (state.BackupCounter < 0 || state.UidCounter < 0) return std::string("negative counter");
  std::map<Key, Cluster> clusters;
  for (StoredCluster& stored : state.Clusters.value_or(std::vector<StoredCluster>{})) {
    // The key copies both names, because the resource they come from is moved into the map further
    // down.
    const Key key{stored.Resource.ObjectMeta.Namespace, stored.Resource.ObjectMeta.Name};
    if (key.first.empty() || key.second.empty()) return std::string("a cluster without a name or namespace");
    // Without this check the assignment below would silently replace the first of two clusters
    // with the same key.
    if (clusters.contains(key)) return "cluster " + key.second + " in " + key.first + " stored twice";
    const auto backups = stored.Backups.value_or(std::vector<StoredBackup>{});
    // Checked before any conversion, since timeOf is applied to SettlesAt just below and to
    // CompletesAt later, in advance().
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
  std::lock_guard lock(mutex_);
  clusters_ = std::move(clusters);
  backupCounter_ = static_cast<std::uint64_t>(state.BackupCounter);
  uidCounter_ = static_cast<std::uint64_t>(state.UidCounter);
  return std::nullopt;
}

// Finishes everything whose time has come; the caller must hold the lock. No timer drives the
// changes: they happen when the next request, resource() or saveState() looks. Clusters and their
// backups run on separate times.
void Apiserver::advance() {
  const auto now = options_.now();
  bool& changed = changed_;
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    Cluster& cluster = it->second;
    for (Backup& entry : cluster.backups) {
      // The test for 0 must come before the dereference, because timeOf returns nothing for 0.
      // Schedules have an empty state and are passed over.
      if (entry.State == "running" && entry.CompletesAt != 0 && *timeOf(entry.CompletesAt) <= now) {
        entry.State = "completed";
        entry.CompletesAt = 0;
        changed = true;
      }
    }
    if (cluster.settlesAt && *cluster.settlesAt <= now) {
      changed = true;
      cluster.settlesAt.reset();
      if (cluster.resource.Status.State.value == "deleting") {
        // erase returns the next entry, so the increment at the end of the loop has to be skipped.
        // The reference to the cluster is dead from here on.
        it = clusters_.erase(it);
        continue;
      }
      cluster.resource.Status.State = kvr::v1::VexaClusterState{"running"};
    }
    ++it;
  }
}

// Puts the cluster into a passing state and sets when it ends. With a settle time of 5 seconds,
// busy() refuses other changes for that long, and the first advance() after it makes the cluster
// running, or erases it if the state is "deleting". A second call replaces both state and time.
void Apiserver::begin(Cluster& cluster, std::string_view state) {
  changed_ = true;
  cluster.resource.Status.State = kvr::v1::VexaClusterState{std::string(state)};
  // A settle time of zero ends the state at the look that follows every handler.
  cluster.settlesAt = options_.now() + options_.settle.value_or(std::chrono::milliseconds(0));
}

// A change while another is under way is refused; without a settle time nothing is ever under way.
std::optional<std::string> Apiserver::busy(const Cluster& cluster, const std::string& name) const {
  // The settle time decides, not the state: a cluster that create() left "creating" without a
  // settle time can be changed at once.
  if (!cluster.settlesAt) return std::nullopt;
  const std::string& state = cluster.resource.Status.State.value;
  if (state == "deleting") return "cluster " + name + " is being deleted";
  return "cluster " + name + " is " + state + ": try again when it is running";
}

// The caller must hold the lock. The pointer leads into the map and stays good until that cluster
// is erased, and null means there is none. The key takes the namespace first.
Apiserver::Cluster* Apiserver::find(const std::string& namespaceName, const std::string& name) {
  const auto found = clusters_.find({namespaceName, name});
  return found == clusters_.end() ? nullptr : &found->second;
}

msgs::ClusterResponse Apiserver::create(const msgs::CreateClusterRequest& request) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  if (request.Name.empty()) return refusal("cluster name is empty");
  if (request.Namespace.empty()) return refusal("namespace of cluster " + request.Name + " is empty");
  if (database.Image.empty()) return refusal("database image of cluster " + request.Name + " is empty");
  if (database.ImageTag.empty()) return refusal("database imageTag of cluster " + request.Name + " is empty");
  if (database.StandbyCount < 0) {
    return refusal("standbyCount " + std::to_string(database.StandbyCount) + " of cluster " + request.Name +
                   " is negative");
  }
  // A cluster that is still being deleted counts as existing until advance() has erased it. The
  // checks up to here come before any change, so a refused request leaves no half-made cluster and
  // uses up no UID.
  if (find(request.Namespace, request.Name)) {
    return refusal("cluster " + request.Name + " already exists in namespace " + request.Namespace);
  }
  Cluster& cluster = clusters_[{request.Namespace, request.Name}];
  kvr::v1::VexaCluster& resource = cluster.resource;
  resource.TypeMeta.SetGroupVersionKind(kvr::v1::SchemeGroupVersion.WithKind("VexaCluster"));
  resource.ObjectMeta.Name = request.Name;
  resource.ObjectMeta.Namespace = request.Namespace;
  resource.ObjectMeta.UID = nextUid();
  // Kubernetes writes its metadata timestamps in whole seconds, so the fraction is dropped.
  resource.ObjectMeta.CreationTimestamp =
      codec::Time{std::chrono::floor<std::chrono::seconds>(options_.now())};
  // The database part of the request is wrapped once and ends up at Spec.Database.Spec, which is
  // where show() and scale() expect it.
  resource.Spec = {.Namespace = request.Namespace,
                   .Name = request.Name,
                   .Database = {request.Spec.Database},
                   .QueryRouter = {request.Spec.QueryRouter},
                   .Backup = {request.Spec.Backup},
                   .Persistence = request.Spec.Persistence,
                   .Resources = request.Spec.Resources};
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
    response.Results->push_back("Scheduled backups at '" + request.Spec.Backup.Schedule + "', keeping " +
                                request.Spec.Backup.NumBackupsToKeep);
  }
  // Only this exact spelling turns monitoring on; "yes" does not. The password is made once and
  // kept with the cluster, while the client gets it sealed.
  if (database.EnableMonitorMode == "Yes") {
    cluster.monitoring = MonitoringAccount{.userName = "zelmo", .password = randomAlphanumeric(20)};
    response.Results->push_back("Monitoring enabled");
    response.Credentials = sealMonitoringCredentials(*cluster.monitoring, options_.credentialPassphrase,
                                                     options_.credentialFault);
  }
  return response;
}

msgs::ClusterResponse Apiserver::show(const msgs::ShowClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  Cluster* cluster = find(header.Namespace, header.Name);
  if (!cluster) return refusal(notFound(header.Name, header.Namespace));
  const std::string format = text::lowerAscii(request.OutputFormat);
  // Passwords are not shown back; that they were given is.
  kvr::v1::VexaCluster shown = cluster->resource;
  kvr::v1::VexaDatabaseSpec& database = shown.Spec.Database.Spec;
  // The masking works on the copy, since doing it on the stored resource would destroy the
  // passwords. An empty one stays empty, which shows that none was given.
  for (std::string* secret : {&database.Password, &database.CorvanPassword, &database.ReplPassword}) {
    if (!secret->empty()) *secret = kHidden;
  }
  msgs::ClusterResponse response;
  if (format == "yaml") {
    response = ok(writeYamlLines(shown));
  } else if (format == "json") {
    response = ok({codec::writeJson(shown)});
  } else {
    // Returning here skips the state change at the end, so a request with a bad format does not
    // count as the look that finishes a creation.
    return refusal("unsupported output format " + request.OutputFormat + " (yaml or json)");
  }
  if (request.GetCredentials && cluster->monitoring) {
    response.Credentials = sealMonitoringCredentials(*cluster->monitoring, options_.credentialPassphrase,
                                                     options_.credentialFault);
  }
  // Without a settle time creation takes one look to finish: a poll right after a create sees it under way,
  // the next one running.
  if (!options_.settle && cluster->resource.Status.State.value == "creating") {
    // This has to follow the rendering: the answer was made from the earlier copy and still says
    // "creating".
    cluster->resource.Status.State = kvr::v1::VexaClusterState{"running"};
    changed_ = true;
  }
  return response;
}

msgs::ClusterResponse Apiserver::scale(const msgs::ScaleClusterRequest& request) {
  Cluster* cluster = find(request.Namespace, request.Name);
  if (!cluster) return refusal(notFound(request.Name, request.Namespace));
  if (request.StandbyCount < 0) {
    return refusal("standby count " + std::to_string(request.StandbyCount) + " is negative");
  }
  if (auto refused = busy(*cluster, request.Name)) return refusal(*refused);
  // The new count is in the spec at once, even while the state is still "scaling"; the settle time
  // delays only the state.
  cluster->resource.Spec.Database.Spec.StandbyCount = request.StandbyCount;
  if (options_.settle) begin(*cluster, "scaling");
  changed_ = true;
  return ok({"Cluster " + request.Name + " scaled to " + count(request.StandbyCount, "standby")});
}

msgs::ClusterResponse Apiserver::remove(const msgs::DeleteClusterRequest& request) {
  // A repeated delete (the client retries after a lost answer) finds nothing and still succeeds.
  Cluster* cluster = find(request.Namespace, request.Name);
  if (!cluster) {
    return ok(
        {"Cluster " + request.Name + " not found in namespace " + request.Namespace + ", nothing to delete"});
  }
  if (cluster->settlesAt && cluster->resource.Status.State.value == "deleting") {
    return ok({"Cluster " + request.Name + " is being deleted already"});
  }
  // There is no busy check, unlike in scale() and restore(): a delete takes over from a change
  // under way, and begin() overwrites its state and time. The cluster then stays visible as
  // "deleting" until advance() erases it.
  if (options_.settle) {
    begin(*cluster, "deleting");
  } else {
    // The pointer to the cluster is invalid after this, so the lines below use the request alone.
    clusters_.erase({request.Namespace, request.Name});
    changed_ = true;
  }
  std::vector<std::string> lines{"Cluster " + request.Name + " deleted"};
  if (request.DeleteData) lines.push_back("Data of cluster " + request.Name + " deleted");
  return ok(std::move(lines));
}

msgs::ClusterResponse Apiserver::backup(const msgs::BackupClusterRequest& request) {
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
  // Schedules and single backups share one list, and a non-empty Schedule tells them apart. The id
  // is taken after all checks, so refusals leave no gaps in the counter.
  Backup& entry = cluster->backups.emplace_back(Backup{.Id = nextBackupId(),
                                                       .Method = method,
                                                       .Schedule = request.Schedule,
                                                       .Keep = request.NumBackupsToKeep,
                                                       .State = {},
                                                       .CompletesAt = 0});
  changed_ = true;
  if (entry.Schedule.empty()) {
    // Without a settle time the backup is complete right away. With one, only the entry is marked
    // as running: the cluster itself does not become busy, so it can still be scaled in the
    // meantime.
    entry.State = "completed";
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

msgs::ClusterResponse Apiserver::showBackups(const msgs::RequestHeader& request) {
  Cluster* cluster = find(request.Namespace, request.Name);
  if (!cluster) return refusal(notFound(request.Name, request.Namespace));
  if (cluster->backups.empty()) return ok({"No backups of cluster " + request.Name});
  std::vector<std::string> lines;
  for (const Backup& entry : cluster->backups) {
    // A single backup reads as its id, the method and "now"; a schedule shows its text and how
    // many backups it keeps instead.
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

msgs::ClusterResponse Apiserver::restore(const msgs::RestoreClusterRequest& request) {
  const msgs::RequestHeader& header = request.RequestHeader;
  Cluster* cluster = find(header.Namespace, header.Name);
  if (!cluster) return refusal(notFound(header.Name, header.Namespace));
  // Only the backups of this cluster are searched, although the ids are counted across all
  // clusters.
  const auto entry = std::find_if(cluster->backups.begin(), cluster->backups.end(),
                                  [&](const Backup& b) { return b.Id == request.BackupId; });
  if (entry == cluster->backups.end()) {
    return refusal("backup '" + request.BackupId + "' not found for cluster " + header.Name);
  }
  // This must come before the test of the state: a schedule has an empty state and would otherwise
  // be reported as still running.
  if (!entry->Schedule.empty()) {
    return refusal("backup " + entry->Id + " of cluster " + header.Name + " is a schedule, not a backup");
  }
  if (auto refused = busy(*cluster, header.Name)) return refusal(*refused);
  if (entry->State != "completed") {
    return refusal("backup " + entry->Id + " of cluster " + header.Name + " is still running");
  }
  // The restore touches only the state of the cluster, not its spec. Without a settle time the
  // store does not change at all, so there is nothing to save.
  if (options_.settle) begin(*cluster, "restoring");
  std::string line = "Cluster " + header.Name + " restored from backup " + entry->Id;
  // The timestamp is repeated in the answer as given, without being parsed or compared with the
  // backup.
  if (!request.RestoreTimestamp.empty()) line += " to " + request.RestoreTimestamp;
  return ok({std::move(line)});
}

// Joins the UTC time to the second with a running number. The number keeps two backups of the same
// second apart, and as it is shared by all clusters, the third backup overall ends in -3 whichever
// cluster it belongs to.
std::string Apiserver::nextBackupId() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(options_.now());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string(stamp) + "-" + std::to_string(++backupCounter_);
}

// Unique within the sandbox and shaped like the random UIDs that Kubernetes gives, but predictable.
std::string Apiserver::nextUid() {
  // Room for the 36 characters of a UID and the closing zero. The counter fills the last group in
  // hex, padded to twelve digits: the 26th UID ends in 00000000001a.
  char uid[40];
  std::snprintf(uid, sizeof uid, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(++uidCounter_));
  return uid;
}

void Apiserver::log(std::string_view line) const {
  // The log function is optional. handle() calls this outside the lock, so the function must cope
  // with several requests logging at once if handle() runs on several threads.
  if (options_.log) options_.log(line);
}

}  // namespace vexa::sandbox
