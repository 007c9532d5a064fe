#pragma once

// The operations behind the run handlers: each builds its request, calls the apiserver and prints what the
// user sees, the progress lines included. The manifest step of cluster creation is in manifest.cpp, the
// monitoring credentials in monitoring_credentials.cpp; the operations are in cluster.cpp.

#include <cstdint>
#include <functional>

#include "cli/pkg/apiserver/common.h"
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
  using ResponseStep = std::function<void(const msgs::ClusterResponse& response)>;
  // What every cluster operation does with its call result; the run's exit status. An accepted answer gets
  // beforeResults (if any) before its result lines are printed.
  int handleAnswer(const apiserver::CallResult& result, const ResponseStep& beforeResults = {});
  // Sends the request with call on the run's client and judges the answer.
  template <class Request>
  int sendAndAnswer(apiserver::CallResult (*call)(util::HttpClient&, const std::string&, const Request&,
                                                  log::Logger&),
                    const Request& request);

  // After a first call that got no answer at all: up to ten more calls a minute apart, each on a client of
  // its own made from the same TLS material, so that no connection of a failed attempt is reused.
  apiserver::CallResult retryOnFreshClients(
      const std::string& givingUp, const std::function<apiserver::CallResult(util::HttpClient&)>& call);
  // Creation: the cluster's status stands in for the lost answer.
  apiserver::CallResult retryClusterStatus(const std::string& name, const std::string& namespaceName);
  // Deletion: the same delete again.
  apiserver::CallResult retryClusterDelete(const std::string& name, const std::string& namespaceName,
                                           bool deleteData);
  // Every delete call announces itself, the retries too.
  apiserver::CallResult sendDelete(util::HttpClient& client, const msgs::DeleteClusterRequest& request);

  // The request's count field has 32 bits; a count beyond them is refused with a line saying so.
  bool standbyCountFits(std::int64_t count) const;
  // Text that came from the apiserver, as standard output may show it: escaped on a terminal, else unchanged.
  std::string fromApiserver(std::string_view text) const;
  void printResults(const msgs::ClusterResponse& response) const;

  system::Environment& environment_;
  log::Logger& logger_;
  const ResolvedSettings& settings_;
};

}  // namespace vexa::cmdline
