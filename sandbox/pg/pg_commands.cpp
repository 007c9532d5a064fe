#include "sandbox/pg/pg_commands.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <variant>

#include "sandbox/pg/initdb_options.h"

namespace vexa::sandbox {
namespace {

// pg_ctl's own --timeout runs out first, so that its message, not ours, tells what the server was doing.
constexpr std::chrono::seconds kPgCtlMargin{30};

bool hasTools(const std::string& bindir) {
  return ::access((bindir + "/initdb").c_str(), X_OK) == 0 &&
         ::access((bindir + "/pg_ctl").c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findPgBindir(const std::string& given, std::string& reason) {
  if (!given.empty()) {
    if (hasTools(given)) return given;
    reason = "--pg-bindir " + given + " holds no initdb and pg_ctl";
    return std::nullopt;
  }
  for (const char* pgConfig : {"/usr/bin/pg_config", "/usr/local/bin/pg_config"}) {
    if (::access(pgConfig, X_OK) != 0) continue;
    ChildResult result = runChild({.argv = {pgConfig, "--bindir"},
                                   .env = {"PATH=/usr/bin:/bin"},
                                   .runAs = {},
                                   .workingDirectory = {},
                                   .timeLimit = std::chrono::seconds(30)});
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    if (result.ok() && hasTools(result.output)) return result.output;
  }
  // Debian keeps the server programs of each major version apart from the client wrappers in /usr/bin.
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string bindir = entry.path().string() + "/bin";
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        name.size() < 5 && hasTools(bindir)) {
      found.emplace_back(std::stoi(name), bindir);
    }
  }
  if (!found.empty()) return std::max_element(found.begin(), found.end())->second;
  reason =
      "no PostgreSQL server programs found (pg_config --bindir, /usr/lib/postgresql/N/bin): install "
      "postgresql-15 or give --pg-bindir";
  return std::nullopt;
}

std::chrono::milliseconds timeLimitOf(const std::string& program) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  // Copies and loads of a whole cluster take as long as its data does; a hung one must end all the same.
  static const std::pair<std::string_view, std::chrono::milliseconds> kLimits[] = {
      {"pg_basebackup", hours(6)},
      {"pg_dump", hours(6)},
      {"pg_dumpall", hours(6)},
      {"pg_restore", hours(6)},
      {"pg_verifybackup", hours(2)},
      {"pg_waldump", hours(2)},  // a base backup's WAL: as much as the server wrote while it ran
      {"initdb", minutes(5)},
      {"pg_ctl", seconds(60) + kPgCtlMargin},
      {"psql", minutes(10)},
      {"postgres", seconds(30)},
  };
  for (const auto& [name, limit] : kLimits) {
    if (program == name) return limit;
  }
  return kChildTimeLimit;
}

PgCommands::PgCommands(std::string bindir, std::optional<RunAs> runAs)
    : bindir_(std::move(bindir)), runAs_(std::move(runAs)) {}

ChildResult PgCommands::run(std::vector<std::string> argv, const std::vector<std::string>& extraEnv,
                            std::optional<std::chrono::milliseconds> timeLimit) const {
  const std::chrono::milliseconds limit = timeLimit.value_or(timeLimitOf(argv[0]));
  argv[0] = bindir_ + "/" + argv[0];
  std::vector<std::string> env{"PATH=" + bindir_ + ":/usr/bin:/bin", "LANG=C.UTF-8"};
  if (runAs_) env.push_back("HOME=" + runAs_->home);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return runChild({.argv = std::move(argv),
                   .env = std::move(env),
                   .runAs = runAs_,
                   .workingDirectory = {},
                   .timeLimit = limit});
}

ChildResult PgCommands::initdb(const std::string& dataDir, const std::string& superuser,
                               const std::string& locale, std::string_view options) const {
  auto read = readInitdbOptions(options);
  std::optional<std::string> refused = checkInitdbLocale(locale);
  if (auto* reason = std::get_if<std::string>(&read)) refused = *reason;
  if (refused) {
    ChildResult notRun;
    notRun.error = *refused;
    return notRun;
  }
  const auto& checked = std::get<std::vector<std::string>>(read);
  // The engine's own options come first and the manifest's after them. That order is safe because each of
  // the manifest's is one whole word "--name" or "--name=VALUE" of an allowed option: none takes the next
  // word as its value, none is a data directory, and of the engine's own only --encoding and --locale may
  // be given again, which the manifest may choose: for initdb the last one given holds.
  std::vector<std::string> argv{"initdb",
                                "--pgdata=" + dataDir,
                                "--username=" + superuser,
                                "--auth-local=trust",
                                "--auth-host=scram-sha-256",
                                "--encoding=UTF8"};
  if (!locale.empty()) argv.push_back("--locale=" + locale);
  argv.insert(argv.end(), checked.begin(), checked.end());
  return run(std::move(argv));
}

ChildResult PgCommands::start(const std::string& dataDir, const std::string& logFile, int seconds) const {
  return run({"pg_ctl", "start", "--pgdata=" + dataDir, "--log=" + logFile, "--wait",
              "--timeout=" + std::to_string(seconds), "--silent"},
             {}, std::chrono::seconds(seconds) + kPgCtlMargin);
}

ChildResult PgCommands::stop(const std::string& dataDir, int seconds) const {
  return run({"pg_ctl", "stop", "--pgdata=" + dataDir, "--mode=fast", "--wait",
              "--timeout=" + std::to_string(seconds), "--silent"},
             {}, std::chrono::seconds(seconds) + kPgCtlMargin);
}

bool PgCommands::running(const std::string& dataDir) const {
  // pg_ctl status reads postmaster.pid and checks that the process lives: 0 runs, 3 does not, 4 no directory.
  return run({"pg_ctl", "status", "--pgdata=" + dataDir}, {}, std::chrono::seconds(30)).ok();
}

ChildResult PgCommands::basebackup(const std::string& dataDir, int primaryPort, const std::string& user,
                                   const std::string& passfile, const std::string& slot) const {
  return run(
      {"pg_basebackup", "--pgdata=" + dataDir, "--host=127.0.0.1", "--port=" + std::to_string(primaryPort),
       "--username=" + user, "--no-password", "--wal-method=stream", "--checkpoint=fast",
       "--write-recovery-conf", "--create-slot", "--slot=" + slot},
      {"PGPASSFILE=" + passfile});
}

std::string PgCommands::version() const {
  ChildResult result = run({"postgres", "--version"});
  if (!result.ok()) return {};
  // "postgres (PostgreSQL) 15.2 (Debian 15.2-1)"
  const std::size_t at = result.output.find(") ");
  if (at == std::string::npos) return {};
  std::string rest = result.output.substr(at + 2);
  return rest.substr(0, rest.find_first_of(" \n"));
}

}  // namespace vexa::sandbox
