#pragma once

// The operations behind the run handlers: each builds its request, calls the apiserver and prints the answer.
// Cluster creation (with the manifest, the status polling and the password file) is in cluster_create.cpp and
// manifest.cpp; the other operations are in cluster.cpp.

#include "cli/pkg/apiserver/common.h"
#include "cli/pkg/cmdline/config.h"
#include "cli/pkg/cmdline/manifest_record.h"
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
  // What every cluster operation does with its call result; the run's exit status.
  int handleAnswer(const apiserver::CallResult& result);
  // Deletion after a first call that got no answer at all: up to ten more calls, each on a fresh client.
  apiserver::CallResult retryClusterDelete(const std::string& name, const std::string& namespaceName,
                                           bool deleteData);
  apiserver::Io io() { return {environment_.out, logger_}; }
  // Text that came from the apiserver, as standard output may show it: escaped on a terminal, else unchanged.
  std::string fromApiserver(std::string_view text) const;
  void printResults(const msgs::ClusterResponse& response) const;

  // Creation: the status polling after a lost create answer, and the monitoring step.
  apiserver::CallResult retryClusterStatus(const std::string& name, const std::string& namespaceName);
  void saveMonitoringCredentials(const msgs::ClusterResponse& response);

  // Filled by the manifest step, read by the request step.
  InputManifest inputManifest_;

  system::Environment& environment_;
  log::Logger& logger_;
  const ResolvedSettings& settings_;
};

}  // namespace vexa::cmdline

namespace vexa::cmdline {

// Appends "namespace:user:password\n" in one write to the file (relative to the working directory), creating
// it with mode 0600 when it is missing. Only a regular file is written to: a symbolic link (followed never),
// directory, FIFO or device is refused with "open FILE: is a symbolic link; the monitoring credentials were
// not written". Other errors name the operation, the file and the system's reason.
std::optional<std::string> createPasswordFile(const std::string& fileName,
                                              const std::filesystem::path& workingDirectory,
                                              const std::string& namespaceName, const std::string& userName,
                                              const std::string& password);

}  // namespace vexa::cmdline
