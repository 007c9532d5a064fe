#pragma once

// The PostgreSQL programs the local engine runs: initdb, pg_ctl and pg_basebackup, each with an argument
// vector, as the servers' user, with a small fixed environment (no password ever travels in it: libpq reads
// passwords from files of mode 0600).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/pg/child_process.h"

namespace vexa::sandbox {

// The directory of the PostgreSQL programs: `given` when not empty, else what `pg_config --bindir` says,
// else the newest /usr/lib/postgresql/N/bin; nullopt (and the reason) when none holds initdb and pg_ctl.
std::optional<std::string> findPgBindir(const std::string& given, std::string& reason);

// How long a PostgreSQL program may run when its caller names no limit: generous for the ones that copy a
// cluster's data, short for the ones that only look.
std::chrono::milliseconds timeLimitOf(const std::string& program);

class PgCommands {
 public:
  PgCommands(std::string bindir, std::optional<RunAs> runAs);

  // A new data directory whose superuser is `superuser`; local connections (the private socket directory)
  // are trusted, TCP connections need scram-sha-256. `options` is a manifest's initdbOpts, read and checked
  // here (readInitdbOptions), so that no initdb runs with options that were not: a result that did not
  // start tells why they, or the locale, cannot be used.
  ChildResult initdb(const std::string& dataDir, const std::string& superuser, const std::string& locale,
                     std::string_view options) const;
  // Starts the server and waits until it accepts connections (or gives up after `seconds`). pg_ctl itself is
  // given a little longer, and the same holds for stop.
  ChildResult start(const std::string& dataDir, const std::string& logFile, int seconds = 60) const;
  // Fast shutdown: open sessions are ended, the server shuts down cleanly.
  ChildResult stop(const std::string& dataDir, int seconds = 60) const;
  // Whether the postmaster named in the directory's postmaster.pid runs.
  bool running(const std::string& dataDir) const;
  // A standby's data directory copied from the primary over a replication connection, with the settings
  // that make it follow the primary (-R) through a new replication slot, which keeps the WAL the standby
  // still needs on the primary while the standby is down; the password comes from `passfile`.
  ChildResult basebackup(const std::string& dataDir, int primaryPort, const std::string& user,
                         const std::string& passfile, const std::string& slot) const;
  // "15.2" from `postgres --version`; empty when it cannot be run.
  std::string version() const;

  const std::optional<RunAs>& runAs() const { return runAs_; }
  const std::string& bindir() const { return bindir_; }

  // Any program of the directory (argv[0] is its name there), as the servers' user, killed with all it
  // started after `timeLimit` (by default the program's own: timeLimitOf).
  ChildResult run(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {},
                  std::optional<std::chrono::milliseconds> timeLimit = std::nullopt) const;

 private:
  std::string bindir_;
  std::optional<RunAs> runAs_;
};

}  // namespace vexa::sandbox
