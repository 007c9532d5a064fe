/*
 * Carries out the cluster commands: each operation builds a request from its arguments, options
 * and the shared settings, sends it, and turns the answer into printed lines and an exit status.
 * Most answers end in handleAnswer, while the version query has a result type of its own and is
 * judged separately. Create and delete go on to a retry when no HTTP response came back, and the
 * retry's result then replaces the first one. The settings, with their HTTP client, must be filled
 * before an operation runs.
 */
#include "cli/pkg/cmdline/cluster.h"

#include <chrono>
#include <limits>
#include <memory>

#include "cli/pkg/apiserver/cluster.h"
#include "cli/pkg/apiserver/version.h"
#include "cli/pkg/cmdline/exit_status.h"
#include "cli/pkg/cmdline/monitoring_credentials.h"
#include "cli/pkg/cmdline/progress_line.h"
#include "cli/pkg/cmdline/retry.h"
#include "cli/pkg/util/httpclient.h"
#include "platform/text/controls.h"

namespace vexa::cmdline {
namespace {

constexpr const char* kClientVersion = "1.0.2";

// Counts only the calls after the first, so a lost delete can lead to eleven delete requests in
// all.
constexpr int kRetryAttempts = 10;
constexpr std::chrono::seconds kRetryPause{60};

// The exchange marks a call that got no HTTP response at all with this code.
bool gotNoResponse(const apiserver::CallResult& result) {
  // The error alone is not enough, because a rejected status or an undecodable body sets it too,
  // and those must not be retried.
  return result.error && result.response.Status.Code == "null";
}

}  // namespace

// The error is judged before the status code, since the response's own fields only count once the
// call itself succeeded. Both failures give the same exit status.
int ClusterOperations::handleAnswer(const apiserver::CallResult& result, const ResponseStep& beforeResults) {
  std::ostream& out = environment_.out;
  if (result.error) {
    // The status errors end in a line break of their own, which leaves an empty line here.
    out << "Error:  " << *result.error << '\n';
    return kExitApiserverFailed;
  }
  // Only the exact code "ok" is accepted; an empty or unknown code is a failure and its message is
  // printed.
  if (result.response.Status.Code != "ok") {
    out << "Error: " << fromApiserver(result.response.Status.Msg) << '\n';
    return kExitApiserverFailed;
  }
  // The step returns nothing and so cannot change the exit status: a created cluster whose
  // credentials could not be saved still ends in kExitOk.
  if (beforeResults) beforeResults(result.response);
  printResults(result.response);
  return kExitOk;
}

// Request is deduced from the function and from the argument, so pairing a call with another
// call's request type does not compile. There is no retry on this path: a lost answer is reported
// at once.
template <class Request>
int ClusterOperations::sendAndAnswer(apiserver::CallResult (*call)(util::HttpClient&, const std::string&,
                                                                   const Request&, log::Logger&),
                                     const Request& request) {
  return handleAnswer(call(*settings_.httpclient, settings_.APIServerURL, request, logger_));
}

// Control characters in the text could move the cursor or change colours on a terminal, while a
// pipe or file gets the exact bytes. An unset outIsTerminal counts as no terminal.
std::string ClusterOperations::fromApiserver(std::string_view text) const {
  if (environment_.outIsTerminal && environment_.outIsTerminal()) return text::escapeControls(text);
  return std::string(text);
}

void ClusterOperations::printResults(const msgs::ClusterResponse& response) const {
  if (!response.Results) return;
  for (const std::string& line : *response.Results) environment_.out << fromApiserver(line) << '\n';
}

// Both limits are included: 2147483647 passes and 2147483648 is refused. Only the width is judged,
// so -1 passes here.
bool ClusterOperations::standbyCountFits(std::int64_t count) const {
  if (count >= std::numeric_limits<std::int32_t>::min() &&
      count <= std::numeric_limits<std::int32_t>::max()) {
    return true;
  }
  environment_.out << "Error: Standby count out of range.\n";
  return false;
}

// The client lives inside the lambda and is destroyed when its attempt returns, so call must not
// keep a reference to it. The result is returned by value and outlasts it.
apiserver::CallResult ClusterOperations::retryOnFreshClients(
    const std::string& givingUp, const std::function<apiserver::CallResult(util::HttpClient&)>& call) {
  const RetryPlan plan{.attempts = kRetryAttempts, .pause = kRetryPause, .givingUp = givingUp};
  return retryCall(environment_, plan, [&] {
    const std::unique_ptr<util::HttpClient> client =
        util::GetHttpClient(settings_.certPool, settings_.cert, logger_, settings_.requestTimeLimit);
    return call(*client);
  });
}

// The manifest's specs are copied into the request, so the password change below affects what is
// sent and leaves the options as they were.
int ClusterOperations::createCluster(const Words& arguments, const CreateOptions& options) {
  msgs::CreateClusterRequest request{.Name = arguments.front(), .Namespace = settings_.Namespace};
  request.Spec.Database = options.inputManifest.DatabaseSpec;
  request.Spec.QueryRouter = options.inputManifest.QueryRouterSpec;
  request.Spec.Backup = options.inputManifest.BackupSpec;

  kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  // With user "corvan", Password "a" and CorvanPassword "b", the request goes out with "b" and the
  // notice is printed; if both are already equal, nothing is said.
  if (database.User == "corvan" && database.Password != database.CorvanPassword) {
    environment_.out << "Default database user 'corvan' specified, setting password = corvanPassword\n";
    database.Password = database.CorvanPassword;
  }

  // Flushed because the call may block for a long time and the line should be visible while it
  // does.
  environment_.out << progressLine(request) << std::flush;
  apiserver::CallResult result =
      apiserver::CreateCluster(*settings_.httpclient, settings_.APIServerURL, request, logger_);
  // A lost answer may still have created the cluster: its status is asked for instead.
  if (gotNoResponse(result)) result = retryClusterStatus(request.Name, request.Namespace);
  return handleAnswer(result, [&](const msgs::ClusterResponse& response) {
    // The comparison is exact, so "yes" or "true" saves nothing. After a lost answer the response
    // seen here is the one from the status query.
    if (database.EnableMonitorMode != "Yes") return;
    saveMonitoringCredentials(response.Credentials,
                              {.passphrase = settings_.CredentialPassphrase,
                               .namespaceName = settings_.Namespace,
                               .workingDirectory = environment_.workingDirectory()},
                              environment_.out);
  });
}

// Asking for the status avoids sending a second create for the same name. GetCredentials is set
// because the caller may still have to save the monitoring credentials from this answer.
apiserver::CallResult ClusterOperations::retryClusterStatus(const std::string& name,
                                                            const std::string& namespaceName) {
  const msgs::ShowClusterRequest request{.RequestHeader = {.Name = name, .Namespace = namespaceName},
                                         .OutputFormat = "yaml",
                                         .GetCredentials = true,
                                         .SuppressLogs = true};
  return retryOnFreshClients("Timed out waiting for cluster status", [&](util::HttpClient& client) {
    return apiserver::ShowCluster(client, settings_.APIServerURL, request, logger_);
  });
}

// Takes exactly one name: two names are refused just as none is, before any request is sent.
int ClusterOperations::deleteCluster(const Words& arguments, const DeleteOptions& options) {
  if (arguments.size() != 1) {
    environment_.out << "Error: Missing cluster name.\n";
    return kExitRunFailed;
  }
  const msgs::DeleteClusterRequest request{
      .Name = arguments.front(), .Namespace = settings_.Namespace, .DeleteData = options.DeleteData};
  apiserver::CallResult result = sendDelete(*settings_.httpclient, request);
  // Only a lost answer is retried: the apiserver may have deleted the cluster without being able to say so.
  // A rejected status or an undecodable answer did reach the apiserver and is final.
  if (gotNoResponse(result)) result = retryClusterDelete(request.Name, request.Namespace, options.DeleteData);
  return handleAnswer(result);
}

// If the first delete did go through, the user sees the answer to the repeated one, not to the
// first.
apiserver::CallResult ClusterOperations::retryClusterDelete(const std::string& name,
                                                            const std::string& namespaceName,
                                                            bool deleteData) {
  const msgs::DeleteClusterRequest request{
      .Name = name, .Namespace = namespaceName, .DeleteData = deleteData};
  return retryOnFreshClients("Timed out waiting for cluster delete",
                             [&](util::HttpClient& client) { return sendDelete(client, request); });
}

apiserver::CallResult ClusterOperations::sendDelete(util::HttpClient& client,
                                                    const msgs::DeleteClusterRequest& request) {
  environment_.out << progressLine(request) << std::flush;
  return apiserver::DeleteCluster(client, settings_.APIServerURL, request, logger_);
}

// The range check has to come before the cast below, which would otherwise change a larger count.
// A refused count sends nothing.
int ClusterOperations::scaleCluster(const Words& arguments, const ScaleOptions& options) {
  if (!standbyCountFits(options.DesiredStandbyCount)) return kExitMissingValue;
  const msgs::ScaleClusterRequest request{
      .Name = arguments.front(),
      .Namespace = settings_.Namespace,
      .StandbyCount = static_cast<std::int32_t>(options.DesiredStandbyCount)};
  return sendAndAnswer(apiserver::ScaleCluster, request);
}

// The values are forwarded as given, an empty method included; the check of the method's name is
// made in the command's handler.
int ClusterOperations::backupCluster(const Words& arguments, const BackupOptions& options) {
  const msgs::BackupClusterRequest request{
      .RequestHeader = {.Name = arguments.front(), .Namespace = settings_.Namespace},
      .Method = options.BackupMethod,
      .Schedule = options.BackupSchedule,
      .CompressBackup = false,  // no flag or setting asks for compression
      .NumBackupsToKeep = options.NumBackupsToKeep,
  };
  return sendAndAnswer(apiserver::BackupCluster, request);
}

// Neither the backup id nor the timestamp is checked here; both reach the apiserver as the user
// typed them.
int ClusterOperations::restoreCluster(const Words& arguments, const RestoreOptions& options) {
  const msgs::RestoreClusterRequest request{
      .RequestHeader = {.Name = arguments.front(), .Namespace = settings_.Namespace},
      .RestoreFile = "",
      .BackupId = options.BackupId,
      .RestoreTimestamp = options.RestoreTimestamp,
  };
  return sendAndAnswer(apiserver::RestoreCluster, request);
}

// A format the user gave is passed on unchanged, and "YAML" is filled in only when it is empty.
int ClusterOperations::showCluster(const Words& arguments, const ShowOptions& options) {
  // An unreachable apiserver is reported as the failure it is, not as a missing cluster.
  const msgs::ShowClusterRequest request{
      .RequestHeader = {.Name = arguments.front(), .Namespace = settings_.Namespace},
      .OutputFormat = options.OutputFormat.empty() ? std::string("YAML") : options.OutputFormat,
  };
  return sendAndAnswer(apiserver::ShowCluster, request);
}

int ClusterOperations::showBackups(const Words& arguments) {
  const msgs::RequestHeader request{.Name = arguments.front(), .Namespace = settings_.Namespace};
  return sendAndAnswer(apiserver::ShowBackup, request);
}

// VersionResult is not a CallResult, so the error and status checks of handleAnswer are repeated
// here in the same order.
int ClusterOperations::showVersion() {
  const apiserver::VersionResult result =
      apiserver::ShowVersion(*settings_.httpclient, settings_.APIServerURL, logger_);
  std::ostream& out = environment_.out;
  if (result.error) {
    // An answer that did not decode is reported once as such and once as the failure of the command.
    if (result.undecodable) out << "Error: " << *result.error << '\n';
    out << "Error: " << *result.error << '\n';
    return kExitApiserverFailed;
  }
  // Printed once the answer has decoded but before its status is judged, so a refused status still
  // shows the client version, while a failed call does not.
  out << "vexa-operator client version " << kClientVersion << '\n';
  if (result.response.Status.Code == "ok") {
    out << "vexa-operator version " << fromApiserver(result.response.Version) << '\n';
    return kExitOk;
  }
  out << "Error: " << fromApiserver(result.response.Status.Msg) << '\n';
  return kExitApiserverFailed;
}

}  // namespace vexa::cmdline
