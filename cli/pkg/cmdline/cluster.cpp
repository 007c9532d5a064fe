#include "cli/pkg/cmdline/cluster.h"

#include "cli/pkg/apiserver/version.h"

namespace vexa::cmdline {
namespace {

constexpr int kFailed = 2;
constexpr const char* kClientVersion = "1.0.2";

}  // namespace

int ClusterOperations::pending() {
  environment_.out << "Error: this command is not available in this build yet.\n";
  return 1;
}

int ClusterOperations::deleteCluster(const Words&, const DeleteOptions&) { return pending(); }
int ClusterOperations::scaleCluster(const Words&, const ScaleOptions&) { return pending(); }
int ClusterOperations::backupCluster(const Words&, const BackupOptions&) { return pending(); }
int ClusterOperations::restoreCluster(const Words&, const RestoreOptions&) { return pending(); }
int ClusterOperations::showCluster(const Words&, const ShowOptions&) { return pending(); }
int ClusterOperations::showBackups(const Words&) { return pending(); }

int ClusterOperations::showVersion() {
  const apiserver::VersionResult result =
      apiserver::ShowVersion(*settings_.httpclient, settings_.APIServerURL, {environment_.out, logger_});
  std::ostream& out = environment_.out;
  if (result.error) {
    out << "Error: " << *result.error << '\n';
    return kFailed;
  }
  out << "vexa-operator client version " << kClientVersion << '\n';
  if (result.response.Status.Code == "ok") {
    out << "vexa-operator version " << result.response.Version << '\n';
    return 0;
  }
  out << "Error: " << result.response.Status.Msg << '\n';
  return kFailed;
}

}  // namespace vexa::cmdline
