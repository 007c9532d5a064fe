#include "sandbox/pg/query_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/engine/local/port_pool.h"
#include "sandbox/pg/private_files.h"

namespace vexa::sandbox {
namespace {

constexpr auto kStartWait = std::chrono::seconds(15);

pid_t pidOf(const std::string& pidfile) {
  std::string contents;
  // The servers' user writes the directory: the file is read without following a link.
  if (readSmallFile(pidfile, 64 * 1024, contents)) return 0;
  std::istringstream in(contents);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// Whether the process runs (a zombie does not) and is a PgBouncer: a stale pid file may name a process
// that reused the number since.
bool isRouter(pid_t pid) {
  if (pid == 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = stat.rfind(')');
  return stat.find(" (pgbouncer) ") != std::string::npos && end != std::string::npos &&
         end + 2 < stat.size() && stat[end + 2] != 'Z';
}

bool listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopbackAddress(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> findPgbouncer(std::string& reason) {
  for (const char* path : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer", "/usr/local/bin/pgbouncer"}) {
    if (::access(path, X_OK) == 0) return std::string(path);
  }
  reason = "the query router needs PgBouncer, which is not installed (Debian package pgbouncer)";
  return std::nullopt;
}

std::string routerAuthFile(const std::vector<RouterUser>& users) {
  std::string text;
  for (const RouterUser& user : users) text += quoted(user.name) + " " + quoted(user.scramSecret) + "\n";
  return text;
}

QueryRouter::QueryRouter(std::string program, std::optional<RunAs> runAs, std::string dir,
                         std::string logFile)
    : program_(std::move(program)),
      runAs_(std::move(runAs)),
      dir_(std::move(dir)),
      logFile_(std::move(logFile)) {}

std::optional<std::string> QueryRouter::writeConfig(int port, int primaryPort) const {
  // Every database of the primary under its own name, over TCP, so that the server's scram-sha-256 rule
  // holds for the router's connections as for anyone's. No Unix socket: the router is for TCP clients.
  const std::string config =
      "; Written by vexa-sandbox; rewritten when the cluster fails over.\n"
      "[databases]\n"
      "* = host=127.0.0.1 port=" +
      std::to_string(primaryPort) +
      "\n"
      "\n[pgbouncer]\n"
      "listen_addr = 127.0.0.1\n"
      "listen_port = " +
      std::to_string(port) +
      "\n"
      "unix_socket_dir =\n"
      "auth_type = scram-sha-256\n"
      "auth_file = " +
      dir_ +
      "/users.txt\n"
      "pidfile = " +
      dir_ +
      "/pgbouncer.pid\n"
      "logfile = " +
      logFile_ +
      "\n"
      "pool_mode = session\n"
      // Drivers send it at start-up; the router passes it on by itself otherwise.
      "ignore_startup_parameters = extra_float_digits\n";
  return writePrivateFile(dir_ + "/pgbouncer.ini", config, runAs_);
}

bool QueryRouter::running() const { return isRouter(pidOf(dir_ + "/pgbouncer.pid")); }

std::optional<std::string> QueryRouter::run(int port, int primaryPort,
                                            const std::vector<RouterUser>& users) const {
  if (auto failure = makePrivateDirectory(dir_, runAs_)) return "query router: " + *failure;
  if (auto failure = writePrivateFile(dir_ + "/users.txt", routerAuthFile(users), runAs_)) {
    return "query router: " + *failure;
  }
  if (running()) return follow(port, primaryPort);
  if (auto failure = writeConfig(port, primaryPort)) return "query router: " + *failure;
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  if (runAs_) env.push_back("HOME=" + runAs_->home);
  ChildResult started = runChild({.argv = {program_, "--daemon", "--quiet", dir_ + "/pgbouncer.ini"},
                                  .env = std::move(env),
                                  .runAs = runAs_,
                                  .workingDirectory = dir_});
  if (!started.ok()) return "starting the query router: " + started.describe() + " (see " + logFile_ + ")";
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!listens(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      return "the query router did not listen on port " + std::to_string(port) + " within " +
             std::to_string(kStartWait.count()) + " s (see " + logFile_ + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::optional<std::string> QueryRouter::follow(int port, int primaryPort) const {
  if (auto failure = writeConfig(port, primaryPort)) return "query router: " + *failure;
  const pid_t pid = pidOf(dir_ + "/pgbouncer.pid");
  // SIGHUP makes PgBouncer read its configuration and the users again.
  if (!isRouter(pid) || ::kill(pid, SIGHUP) != 0) return std::string("the query router does not run");
  return std::nullopt;
}

void QueryRouter::stop() const {
  const pid_t pid = pidOf(dir_ + "/pgbouncer.pid");
  if (!isRouter(pid)) return;
  // SIGTERM: immediate shutdown, client sessions end at once, as the servers' fast shutdown ends theirs.
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (isRouter(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (isRouter(pid)) ::kill(pid, SIGKILL);
}

}  // namespace vexa::sandbox
