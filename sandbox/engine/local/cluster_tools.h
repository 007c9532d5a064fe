#pragma once

// The tools of one cluster: its programs run as the cluster's system user, and its servers are reached
// through the cluster's socket directory. When the sandbox runs as root every cluster has a user of its own,
// so no tool of one cluster ever runs with another's rights.

#include <optional>
#include <string>

#include "sandbox/engine/local/backup_store.h"
#include "sandbox/pg/child_process.h"
#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_queries.h"

namespace vexa::sandbox {

struct ClusterTools {
  ClusterTools(const std::string& bindir, std::optional<RunAs> user, std::string socketDirectory,
               const std::string& superuser)
      : commands(bindir, std::move(user)),
        queries(commands, socketDirectory, superuser),
        backups(commands, queries, socketDirectory, superuser),
        socketDir(std::move(socketDirectory)) {}
  // The queries and the backups refer to the commands: the tools stay where they were made.
  ClusterTools(const ClusterTools&) = delete;
  ClusterTools& operator=(const ClusterTools&) = delete;

  const std::optional<RunAs>& user() const { return commands.runAs(); }

  PgCommands commands;
  PgQueries queries;
  BackupStore backups;
  std::string socketDir;
};

}  // namespace vexa::sandbox
