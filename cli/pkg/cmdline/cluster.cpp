#include "cli/pkg/cmdline/cluster.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "cli/pkg/apiserver/cluster.h"
#include "cli/pkg/apiserver/version.h"
#include "cli/pkg/cmdline/retry_pause.h"
#include "cli/pkg/cmdline/root.h"
#include "cli/pkg/util/httpclient.h"
#include "generated/version.h"
#include "platform/text/controls.h"

namespace vexa::cmdline {
namespace {

constexpr int kFailed = 2;
// A standby count the request's 32-bit field cannot hold; nothing is sent then.
constexpr int kOutOfRange = 255;
constexpr const char* kClientVersion = kVersion;

constexpr int kDeleteRetries = 10;
constexpr std::chrono::seconds kDeleteRetryPause{60};

// The exchange marks a call that got no HTTP response at all with this code.
bool gotNoResponse(const apiserver::CallResult& result) {
  return result.error && result.response.Status.Code == "null";
}

}  // namespace

int ClusterOperations::handleAnswer(const apiserver::CallResult& result) {
  std::ostream& out = environment_.out;
  if (result.error) {
    // The status errors end in a line break of their own, which leaves an empty line here.
    out << "Error:  " << *result.error << '\n';
    return kFailed;
  }
  if (result.response.Status.Code == "ok") {
    printResults(result.response);
    return 0;
  }
  out << "Error: " << fromApiserver(result.response.Status.Msg) << '\n';
  return kFailed;
}

std::string ClusterOperations::fromApiserver(std::string_view text) const {
  if (environment_.outIsTerminal && environment_.outIsTerminal()) return text::escapeControls(text);
  return std::string(text);
}

void ClusterOperations::printResults(const msgs::ClusterResponse& response) const {
  if (!response.Results) return;
  for (const std::string& line : *response.Results) environment_.out << fromApiserver(line) << '\n';
}

int ClusterOperations::deleteCluster(const Words& arguments, const DeleteOptions& options) {
  if (arguments.size() != 1) {
    environment_.out << "Error: Missing cluster name.\n";
    return kRejected;
  }
  const msgs::DeleteClusterRequest request{
      .Name = arguments.front(), .Namespace = settings_.Namespace, .DeleteData = options.DeleteData};
  apiserver::CallResult result =
      apiserver::DeleteCluster(*settings_.httpclient, settings_.APIServerURL, request, io());
  // Only a lost answer is retried: the apiserver may have deleted the cluster without being able to say so.
  // A rejected status or an undecodable answer did reach the apiserver and is final.
  if (gotNoResponse(result)) result = retryClusterDelete(request.Name, request.Namespace, options.DeleteData);
  return handleAnswer(result);
}

apiserver::CallResult ClusterOperations::retryClusterDelete(const std::string& name,
                                                            const std::string& namespaceName,
                                                            bool deleteData) {
  const msgs::DeleteClusterRequest request{
      .Name = name, .Namespace = namespaceName, .DeleteData = deleteData};
  apiserver::CallResult result;
  for (int attempt = 1; attempt <= kDeleteRetries; ++attempt) {
    // A fresh client each time, so that no connection of a failed attempt is reused.
    const std::unique_ptr<util::HttpClient> client =
        util::GetHttpClient(settings_.certPool, settings_.cert, logger_, settings_.requestTimeLimit);
    result = apiserver::DeleteCluster(*client, settings_.APIServerURL, request, io());
    if (!result.error) return result;
    pauseAfterAttempt(environment_, kDeleteRetryPause, attempt, kDeleteRetries);
  }
  result.error = "Timed out waiting for cluster delete";
  return result;
}

int ClusterOperations::scaleCluster(const Words& arguments, const ScaleOptions& options) {
  const std::int64_t count = options.DesiredStandbyCount;
  if (count < std::numeric_limits<std::int32_t>::min() || count > std::numeric_limits<std::int32_t>::max()) {
    environment_.out << "Error: Standby count out of range.\n";
    return kOutOfRange;
  }
  const msgs::ScaleClusterRequest request{.Name = arguments.front(),
                                          .Namespace = settings_.Namespace,
                                          .StandbyCount = static_cast<std::int32_t>(count)};
  return handleAnswer(apiserver::ScaleCluster(*settings_.httpclient, settings_.APIServerURL, request, io()));
}

int ClusterOperations::backupCluster(const Words& arguments, const BackupOptions& options) {
  const msgs::BackupClusterRequest request{
      .RequestHeader = {.Name = arguments.front(), .Namespace = settings_.Namespace},
      .Method = options.BackupMethod,
      .Schedule = options.BackupSchedule,
      .CompressBackup = false,  // no flag or setting asks for compression
      .NumBackupsToKeep = options.NumBackupsToKeep,
  };
  return handleAnswer(apiserver::BackupCluster(*settings_.httpclient, settings_.APIServerURL, request, io()));
}

int ClusterOperations::restoreCluster(const Words& arguments, const RestoreOptions& options) {
  const msgs::RestoreClusterRequest request{
      .RequestHeader = {.Name = arguments.front(), .Namespace = settings_.Namespace},
      .RestoreFile = "",
      .BackupId = options.BackupId,
      .RestoreTimestamp = options.RestoreTimestamp,
  };
  return handleAnswer(
      apiserver::RestoreCluster(*settings_.httpclient, settings_.APIServerURL, request, io()));
}

int ClusterOperations::showCluster(const Words& arguments, const ShowOptions& options) {
  // An unreachable apiserver is reported as the failure it is, not as a missing cluster.
  const msgs::ShowClusterRequest request{
      .RequestHeader = {.Name = arguments.front(), .Namespace = settings_.Namespace},
      .OutputFormat = options.OutputFormat.empty() ? std::string("YAML") : options.OutputFormat,
  };
  return handleAnswer(apiserver::ShowCluster(*settings_.httpclient, settings_.APIServerURL, request, io()));
}

int ClusterOperations::showBackups(const Words& arguments) {
  const msgs::RequestHeader request{.Name = arguments.front(), .Namespace = settings_.Namespace};
  return handleAnswer(apiserver::ShowBackup(*settings_.httpclient, settings_.APIServerURL, request, io()));
}

int ClusterOperations::showVersion() {
  const apiserver::VersionResult result =
      apiserver::ShowVersion(*settings_.httpclient, settings_.APIServerURL, io());
  std::ostream& out = environment_.out;
  if (result.error) {
    out << "Error: " << *result.error << '\n';
    return kFailed;
  }
  out << "vexa-operator client version " << kClientVersion << '\n';
  if (result.response.Status.Code == "ok") {
    out << "vexa-operator version " << fromApiserver(result.response.Version) << '\n';
    return 0;
  }
  out << "Error: " << fromApiserver(result.response.Status.Msg) << '\n';
  return kFailed;
}

}  // namespace vexa::cmdline
