/*
 * Gives a cluster a system user of its own and uses /etc/passwd as the only record of which user
 * belongs to which cluster: the comment field carries a marker with the namespace and name, the
 * home field the cluster's root directory. ensureClusterUser looks for that pair before it runs
 * useradd. Both bulk removals go through removeClusterUser, which leaves users without the marker
 * alone and keeps a user whose processes still run. No lock is held between reading the file and
 * changing it, so the exit statuses of useradd and userdel settle races with other sandboxes.
 */
#include "sandbox/pg/cluster_users.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexa::sandbox {
namespace {

// Stored in /etc/passwd, so users made with another marker would no longer be recognised. The
// trailing space belongs to it: sweepClusterUsers cuts off exactly this length to get
// "namespace/name".
constexpr std::string_view kMarker = "vexa-sandbox cluster ";
constexpr std::chrono::seconds kUserToolLimit(60);
// useradd and userdel of sandboxes side by side wait for one another's lock on /etc/passwd; they give up
// after a while and are asked again.
constexpr int kLockAttempts = 20;

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// FNV-1a, with the running hash passed in so that several parts can be chained into one value.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash) {
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Only ENOENT counts as missing. A path that cannot be examined for another reason, such as a
// denied permission, counts as present, so its user is not swept. lstat also makes a dangling
// symbolic link count as present.
bool missing(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// Runs useradd or userdel; their exit statuses 1 and 10 say that /etc/passwd or /etc/group could not be
// updated, which is what a lock held by another one looks like.
ChildResult userTool(const std::vector<std::string>& argv) {
  ChildResult result;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    result = runChild({.argv = argv,
                       .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"},
                       .runAs = {},
                       .workingDirectory = {},
                       .timeLimit = kUserToolLimit});
    // The exit status alone does not prove a held lock, so the output must mention one too; the C
    // locale set above keeps that message untranslated. Any other failure is returned at once.
    const bool locked = result.started && result.end == ChildEnd::Exited &&
                        (result.exitCode == 1 || result.exitCode == 10) &&
                        result.output.find("lock") != std::string::npos;
    if (!locked) break;
    // The pauses grow from 100 ms to 1050 ms, 11.5 s in all if every attempt meets the lock; the
    // caller then gets the last failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * attempt));
  }
  return result;
}

}  // namespace

// Lines that lack exactly seven fields, a name or valid numeric ids are skipped, so one odd entry
// does not hide the rest.
std::vector<SystemUser> parsePasswd(std::string_view text) {
  std::vector<SystemUser> users;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = line.find(':', from);
      // Empty fields are kept, as "a::b" gives three, because the fields are read by position
      // below.
      fields.push_back(line.substr(from, colon == std::string_view::npos ? line.npos : colon - from));
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    if (fields.size() != 7 || fields[0].empty()) continue;
    auto number = [](std::string_view digits, std::uint32_t& value) {
      // Ten digits are enough for 4294967295 and too few to overflow the 64-bit sum; 4294967296
      // then fails the range check. The target is written only on success.
      if (digits.empty() || digits.size() > 10) return false;
      std::uint64_t parsed = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (parsed > 0xffffffffULL) return false;
      value = static_cast<std::uint32_t>(parsed);
      return true;
    };
    std::uint32_t uid = 0, gid = 0;
    if (!number(fields[2], uid) || !number(fields[3], gid)) continue;
    users.push_back({std::string(fields[0]), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                     std::string(fields[4]), std::string(fields[5])});
  }
  return users;
}

std::vector<SystemUser> systemUsers() { return parsePasswd(fileText("/etc/passwd")); }

std::string clusterUserComment(std::string_view namespaceName, std::string_view name) {
  return std::string(kMarker) + std::string(namespaceName) + "/" + std::string(name);
}

bool isClusterUser(const SystemUser& user) { return user.comment.starts_with(kMarker); }

// The same inputs always give the same name; only `attempt` varies it, so a collision can be
// stepped past.
std::string clusterUserName(std::string_view dataDir, std::string_view namespaceName, std::string_view name,
                            int attempt) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::string_view part : {dataDir, namespaceName, name}) {
    hash = fnv1a(part, hash);
    // A zero byte ends each part, so "ab" with "c" hashes differently from "a" with "bc".
    hash = fnv1a(std::string_view("\0", 1), hash);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "vx";
  // Shifts 44, 40, ... 0 take the low 48 bits as 12 hex digits. The name is 14 characters long, or
  // 17 with a suffix such as "-19", which fits the 32 that useradd allows.
  for (int shift = 44; shift >= 0; shift -= 4) text += kDigits[(hash >> shift) & 0xf];
  if (attempt > 0) text += "-" + std::to_string(attempt);
  return text;
}

// Both fields must match, since the same namespace and name may exist under another data
// directory. The home is compared as text, so `root` must be spelled as it was when the user was
// made.
std::optional<SystemUser> findClusterUser(const std::vector<SystemUser>& users, std::string_view root,
                                          std::string_view namespaceName, std::string_view name) {
  const std::string comment = clusterUserComment(namespaceName, name);
  for (const SystemUser& user : users) {
    if (user.home == root && user.comment == comment) return user;
  }
  return std::nullopt;
}

std::variant<RunAs, std::string> ensureClusterUser(const std::string& dataDir,
                                                   const std::string& namespaceName, const std::string& name,
                                                   const std::string& root) {
  std::string reason;
  std::vector<SystemUser> users = systemUsers();
  // The search goes by home and comment, not by the generated name, so a user made under a later
  // attempt's suffix is found again.
  if (auto found = findClusterUser(users, root, namespaceName, name)) {
    if (auto user = lookupUser(found->name, reason)) return *user;
    return reason;
  }
  constexpr int kNames = 20;
  for (int attempt = 0; attempt < kNames; ++attempt) {
    const std::string candidate = clusterUserName(dataDir, namespaceName, name, attempt);
    const bool taken = std::any_of(users.begin(), users.end(),
                                   [&](const SystemUser& user) { return user.name == candidate; });
    if (taken) continue;
    ChildResult made = userTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", root,
                                 "--shell", "/usr/sbin/nologin", "--user-group", "--comment",
                                 clusterUserComment(namespaceName, name), candidate});
    // 9: the name (or a group of it) was taken meanwhile, by another sandbox.
    if (made.started && made.end == ChildEnd::Exited && made.exitCode == 9) {
      // Read again so that the check for the next candidate sees users added since.
      users = systemUsers();
      continue;
    }
    if (!made.ok()) return "making the system user " + candidate + " of the cluster: " + made.describe();
    if (auto user = lookupUser(candidate, reason)) return *user;
    return reason;
  }
  return "making a system user of the cluster: the names " +
         clusterUserName(dataDir, namespaceName, name, 0) + " to -" + std::to_string(kNames - 1) +
         " are all taken";
}

// A process that ends between the listing and the read yields an empty status text and is left
// out.
std::vector<pid_t> processesOf(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(fileText(entry.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      bool match = false;
      // The line lists the real, effective, saved and file system ids; a match in one of them is
      // enough, so a process that has switched its effective id still counts.
      for (std::uint64_t id = 0; ids >> id;) match = match || id == uid;
      if (match) found.push_back(static_cast<pid_t>(std::stol(pid)));
      break;
    }
  }
  return found;
}

// Returns nothing when no work is left, which includes a name that is unknown or not a cluster's;
// otherwise the reason why the user stays.
std::optional<std::string> removeClusterUser(const std::string& name) {
  const std::vector<SystemUser> users = systemUsers();
  const auto user =
      std::find_if(users.begin(), users.end(), [&](const SystemUser& entry) { return entry.name == name; });
  if (user == users.end() || !isClusterUser(*user)) return std::nullopt;
  // The last processes of a server just stopped may take a moment to end.
  std::vector<pid_t> running = processesOf(user->uid);
  // Looks again up to 50 times, 100 ms apart, so about 5 s at most. Deleting the user earlier
  // would free its uid for a new user while old processes still hold it.
  for (int look = 0; look < 50 && !running.empty(); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = processesOf(user->uid);
  }
  if (!running.empty()) {
    std::string program = fileText("/proc/" + std::to_string(running.front()) + "/cmdline");
    // The arguments in cmdline are separated by zero bytes, which would garble the message.
    std::replace(program.begin(), program.end(), '\0', ' ');
    while (!program.empty() && program.back() == ' ') program.pop_back();
    return "the system user " + name + " stays: process " + std::to_string(running.front()) + " (" +
           program.substr(0, 80) + ") still runs as it";
  }
  ChildResult removed = userTool({"/usr/sbin/userdel", name});
  // 6: gone already (another sandbox's sweep was quicker).
  if (removed.ok() || (removed.started && removed.end == ChildEnd::Exited && removed.exitCode == 6)) {
    return std::nullopt;
  }
  return "removing the system user " + name + ": " + removed.describe();
}

std::vector<std::string> sweepClusterUsers() {
  std::vector<std::string> lines;
  for (const SystemUser& user : systemUsers()) {
    // The test for an empty home is needed because lstat on an empty path fails with ENOENT, which
    // would look like a removed directory.
    if (!isClusterUser(user) || user.home.empty() || !missing(user.home)) continue;
    if (auto kept = removeClusterUser(user.name)) {
      lines.push_back(*kept);
    } else {
      lines.push_back("removed the system user " + user.name + " of " + user.comment.substr(kMarker.size()) +
                      ": its directory " + user.home + " is gone");
    }
  }
  return lines;
}

std::vector<std::string> removeClusterUsersUnder(const std::string& dir) {
  std::vector<std::string> lines;
  // The closing slash keeps "/data" from matching homes under "/database". Homes below `dir` match
  // whether or not they still exist, and only the users that stay are reported.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (const SystemUser& user : systemUsers()) {
    if (!isClusterUser(user) || !user.home.starts_with(prefix)) continue;
    if (auto kept = removeClusterUser(user.name)) lines.push_back(*kept);
  }
  return lines;
}

}  // namespace vexa::sandbox
