#include "cli/pkg/apiserver/cluster.h"

#include "platform/codec/json.h"

namespace vexa::apiserver {
namespace {

template <class Request>
CallResult post(util::HttpClient& httpclient, const std::string& apiServerURL, std::string_view path,
                const Request& request, log::Logger& logger) {
  // Joined as text: a base URL ending in "/" gives a path that begins with "//".
  return callAPIServer(httpclient, "POST", apiServerURL + std::string(path), codec::writeJson(request),
                       logger);
}

}  // namespace

CallResult CreateCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::CreateClusterRequest& request, log::Logger& logger) {
  return post(httpclient, apiServerURL, "/clusters/create", request, logger);
}

CallResult DeleteCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::DeleteClusterRequest& request, log::Logger& logger) {
  return post(httpclient, apiServerURL, "/clusters/delete", request, logger);
}

CallResult ScaleCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                        const msgs::ScaleClusterRequest& request, log::Logger& logger) {
  return post(httpclient, apiServerURL, "/clusters/scale", request, logger);
}

CallResult BackupCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::BackupClusterRequest& request, log::Logger& logger) {
  return post(httpclient, apiServerURL, "/clusters/backup", request, logger);
}

CallResult ShowCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                       const msgs::ShowClusterRequest& request, log::Logger& logger) {
  return post(httpclient, apiServerURL, "/clusters/show", request, logger);
}

CallResult ShowBackup(util::HttpClient& httpclient, const std::string& apiServerURL,
                      const msgs::RequestHeader& request, log::Logger& logger) {
  return post(httpclient, apiServerURL, "/backups/show", request, logger);
}

CallResult RestoreCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                          const msgs::RestoreClusterRequest& request, log::Logger& logger) {
  return post(httpclient, apiServerURL, "/clusters/restore", request, logger);
}

}  // namespace vexa::apiserver
