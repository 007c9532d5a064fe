#pragma once

// The operations behind the run handlers: each builds its request, calls the apiserver and prints the answer.
// Cluster creation (with the manifest, the status polling and the password file) is in cluster_create.cpp and
// manifest.cpp; the other operations are in cluster.cpp.

#include "cli/pkg/cmdline/config.h"
#include "cli/pkg/cmdline/operations.h"
#include "platform/log/logger.h"
#include "platform/system/environment.h"

namespace vexa::cmdline {

class ClusterOperations final : public Operations {
 public:
  // The settings are filled by the configuration hook before any operation runs.
  ClusterOperations(system::Environment& environment, log::Logger& logger, const ResolvedSettings& settings)
      : environment_(environment), logger_(logger), settings_(settings) {}

  std::optional<int> loadManifestFile(CreateOptions& options) override;
  int createCluster(const Words& arguments, const CreateOptions& options) override;
  int deleteCluster(const Words& arguments, const DeleteOptions& options) override;
  int scaleCluster(const Words& arguments, const ScaleOptions& options) override;
  int backupCluster(const Words& arguments, const BackupOptions& options) override;
  int restoreCluster(const Words& arguments, const RestoreOptions& options) override;
  int showCluster(const Words& arguments, const ShowOptions& options) override;
  int showBackups(const Words& arguments) override;
  int showVersion() override;

 private:
  int pending();

  system::Environment& environment_;
  log::Logger& logger_;
  const ResolvedSettings& settings_;
};

}  // namespace vexa::cmdline
