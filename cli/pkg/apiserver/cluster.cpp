#include "cli/pkg/apiserver/cluster.h"

#include "platform/codec/json.h"

namespace vexa::apiserver {
namespace {

template <class Request>
CallResult post(util::HttpClient& httpclient, const std::string& apiServerURL, std::string_view path,
                const Request& request, Io io) {
  // Joined as text: a base URL ending in "/" gives a path that begins with "//".
  return callAPIServer(httpclient, "POST", apiServerURL + std::string(path), codec::writeJson(request),
                       io.logger);
}

}  // namespace

CallResult CreateCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::CreateClusterRequest& request, Io io) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  std::string line = "Creating cluster [" + request.Name + "] in namespace [" + request.Namespace + "]";
  if (database.StandbyCount > 0)
    line += " with master and [" + std::to_string(database.StandbyCount) + "] standbys";
  if (database.RestoreData) {
    line += " using restored data";
  } else if (database.UsePgRestore) {
    line += " using pg_restore";
  } else if (!database.FromBackupFile.empty()) {
    line += " from backup file";
  }
  io.out << line << " ...\n" << std::flush;
  return post(httpclient, apiServerURL, "/clusters/create", request, io);
}

CallResult DeleteCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::DeleteClusterRequest& request, Io io) {
  io.out << "Deleting cluster [" << request.Name << "] in namespace [" << request.Namespace << "] ...\n"
         << std::flush;
  return post(httpclient, apiServerURL, "/clusters/delete", request, io);
}

CallResult ScaleCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                        const msgs::ScaleClusterRequest& request, Io io) {
  return post(httpclient, apiServerURL, "/clusters/scale", request, io);
}

CallResult BackupCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::BackupClusterRequest& request, Io io) {
  return post(httpclient, apiServerURL, "/clusters/backup", request, io);
}

CallResult ShowCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                       const msgs::ShowClusterRequest& request, Io io) {
  return post(httpclient, apiServerURL, "/clusters/show", request, io);
}

CallResult ShowBackup(util::HttpClient& httpclient, const std::string& apiServerURL,
                      const msgs::RequestHeader& request, Io io) {
  return post(httpclient, apiServerURL, "/backups/show", request, io);
}

CallResult RestoreCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                          const msgs::RestoreClusterRequest& request, Io io) {
  return post(httpclient, apiServerURL, "/clusters/restore", request, io);
}

}  // namespace vexa::apiserver
