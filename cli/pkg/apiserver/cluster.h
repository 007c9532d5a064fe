#pragma once

// One function per cluster request: encode, post to its endpoint below the base URL, return the call result.
// Nothing here prints: the operations write whatever the user sees, the progress lines included.

#include <string>

#include "apiserver/pkg/msgs/msgs.h"
#include "cli/pkg/apiserver/common.h"
#include "platform/log/logger.h"

namespace vexa::apiserver {

CallResult CreateCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::CreateClusterRequest& request, log::Logger& logger);
CallResult DeleteCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::DeleteClusterRequest& request, log::Logger& logger);
CallResult ScaleCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                        const msgs::ScaleClusterRequest& request, log::Logger& logger);
CallResult BackupCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::BackupClusterRequest& request, log::Logger& logger);
CallResult ShowCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                       const msgs::ShowClusterRequest& request, log::Logger& logger);
CallResult ShowBackup(util::HttpClient& httpclient, const std::string& apiServerURL,
                      const msgs::RequestHeader& request, log::Logger& logger);
CallResult RestoreCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                          const msgs::RestoreClusterRequest& request, log::Logger& logger);

}  // namespace vexa::apiserver
