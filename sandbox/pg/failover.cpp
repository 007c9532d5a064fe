#include "sandbox/pg/failover.h"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/pg/private_files.h"
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {
namespace {

// The postmaster's process id from the first line of postmaster.pid; 0 when there is none.
pid_t postmasterPid(const std::string& dataDir) {
  std::string contents;
  // The servers' user writes the directory: the file is read without following a link.
  if (readSmallFile(dataDir + "/postmaster.pid", 64 * 1024, contents)) return 0;
  std::istringstream in(contents);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// The process's state letter from /proc (R, S, D, T, Z, ...); 0 when there is no such process.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '\0';
}

// Whether the process runs; a zombie does not (its parent may be slow to reap it).
bool alive(pid_t pid) {
  const char state = processState(pid);
  return state != '\0' && state != 'Z';
}

// A stopped process takes no signal but SIGKILL (and SIGCONT) until it is continued.
bool stopped(pid_t pid) {
  const char state = processState(pid);
  return state == 'T' || state == 't';
}

// Whether `pid` is a server of these programs run by their user: postmaster.pid lies in a directory that the
// servers' user can write, so the number in it is checked before root signals it.
bool isPostmaster(pid_t pid, const PgCommands& commands) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink(proc + "/exe", error);
  const std::filesystem::path expected =
      std::filesystem::weakly_canonical(std::filesystem::path(commands.bindir()) / "postgres", error);
  if (error || program != expected) return false;
  if (!commands.runAs()) return true;
  struct stat owner {};
  return ::stat(proc.c_str(), &owner) == 0 && owner.st_uid == commands.runAs()->uid;
}

}  // namespace

std::string synchronousStandbyNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    list += (list.empty() ? "" : ", ") + quoted + "\"";
  }
  return "ANY 1 (" + list + ")";
}

std::string replicationConninfo(int port, const std::string& user, const std::string& passfile) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + conninfoValue(user) +
         " passfile=" + conninfoValue(passfile);
}

std::optional<WalPosition> mostAdvanced(const std::vector<WalPosition>& standbys) {
  std::optional<WalPosition> best;
  for (const WalPosition& standby : standbys) {
    if (!best || standby.bytes > best->bytes) best = standby;
  }
  return best;
}

FailoverSteps::FailoverSteps(const PgCommands& commands, const PgQueries& queries)
    : commands_(commands), queries_(queries) {}

std::optional<std::uint64_t> FailoverSteps::walPosition(int port, std::string& reason) const {
  auto session = queries_.session(port, reason);
  if (!session) return std::nullopt;
  // GREATEST skips a NULL: a standby that has not streamed since it started has only replayed.
  const auto rows = session->query(
      "SELECT pg_is_in_recovery(), pg_wal_lsn_diff(GREATEST(pg_last_wal_receive_lsn(), "
      "pg_last_wal_replay_lsn()), '0/0')::bigint",
      {}, reason);
  if (!rows) return std::nullopt;
  if (rows->size() != 1 || rows->front().size() != 2 || rows->front()[0] != "t") {
    reason = "it is not a standby";
    return std::nullopt;
  }
  const Field& text = rows->front()[1];
  if (!text) {
    reason = "it has neither received nor replayed any WAL";
    return std::nullopt;
  }
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), bytes);
  if (error != std::errc() || end != text->data() + text->size()) {
    reason = "its WAL position '" + *text + "' is not a number";
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> FailoverSteps::fence(const std::string& dataDir) const {
  const pid_t pid = postmasterPid(dataDir);
  if (pid != 0 && alive(pid) && isPostmaster(pid, commands_)) {
    // An immediate shutdown (SIGQUIT) ends the sessions too; a hung server does not take it, and its time is
    // already spent: after a second it is killed.
    ::kill(pid, SIGQUIT);
    const auto quit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (alive(pid) && !stopped(pid) && std::chrono::steady_clock::now() < quit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (alive(pid)) ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive(pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return "the server of " + dataDir + " (process " + std::to_string(pid) + ") does not end";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (auto failure = writePrivateFile(dataDir + "/standby.signal", "", commands_.runAs())) {
    return "fencing " + dataDir + ": " + *failure;
  }
  return std::nullopt;
}

std::optional<std::string> FailoverSteps::promote(int port) const {
  std::string reason;
  const auto rows = queries_.query(port, "SELECT pg_promote(true, 60)", reason);
  if (!rows) return "promoting the standby on port " + std::to_string(port) + ": " + reason;
  if (rows->empty() || rows->front().empty() || rows->front()[0] != "t") {
    return "the standby on port " + std::to_string(port) + " did not finish its promotion within 60 s";
  }
  return std::nullopt;
}

std::optional<std::string> FailoverSteps::ensureSlot(int primaryPort, const std::string& slot) const {
  std::string reason;
  if (!queries_.query(primaryPort,
                      "SELECT pg_create_physical_replication_slot($1, true) WHERE NOT EXISTS "
                      "(SELECT FROM pg_replication_slots WHERE slot_name = $1)",
                      {slot}, reason)) {
    return "making replication slot " + slot + ": " + reason;
  }
  return std::nullopt;
}

std::optional<std::string> FailoverSteps::setAndReload(int port, const std::string& parameter,
                                                       const std::string& value) const {
  std::string reason;
  auto session = queries_.session(port, reason);
  // ALTER SYSTEM takes no parameters: libpq quotes the value. `parameter` is one of this file's own names.
  const auto literal = session ? session->literal(value, reason) : std::nullopt;
  if (!literal) return "setting " + parameter + " on port " + std::to_string(port) + ": " + reason;
  // ALTER SYSTEM refuses to run inside a transaction block, so the reload is a statement of its own.
  std::optional<std::string> failure = session->execute("ALTER SYSTEM SET " + parameter + " = " + *literal);
  if (!failure) failure = session->execute("SELECT pg_reload_conf()");
  if (failure) return "setting " + parameter + " on port " + std::to_string(port) + ": " + *failure;
  return std::nullopt;
}

std::optional<std::string> FailoverSteps::follow(int standbyPort, const std::string& conninfo,
                                                 const std::string& slot) const {
  if (auto failure = setAndReload(standbyPort, "primary_slot_name", slot)) return failure;
  // A changed primary_conninfo restarts the WAL receiver, which then finds the new primary's timeline.
  return setAndReload(standbyPort, "primary_conninfo", conninfo);
}

std::optional<std::string> FailoverSteps::requireSynchronous(int port,
                                                             const std::vector<std::string>& names) const {
  return setAndReload(port, "synchronous_standby_names", synchronousStandbyNames(names));
}

std::optional<std::string> FailoverSteps::allowAsynchronous(int port) const {
  return setAndReload(port, "synchronous_standby_names", "");
}

}  // namespace vexa::sandbox
