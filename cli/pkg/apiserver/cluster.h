#pragma once

// One function per cluster request: encode, post to its endpoint below the base URL, return the call result.

#include <string>

#include "apiserver/pkg/msgs/msgs.h"
#include "cli/pkg/apiserver/common.h"

namespace vexa::apiserver {

// Writes the progress line first, whatever happens afterwards.
CallResult CreateCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::CreateClusterRequest& request, Io io);
CallResult DeleteCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::DeleteClusterRequest& request, Io io);

CallResult ScaleCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                        const msgs::ScaleClusterRequest& request, Io io);
CallResult BackupCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                         const msgs::BackupClusterRequest& request, Io io);
CallResult ShowCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                       const msgs::ShowClusterRequest& request, Io io);
CallResult ShowBackup(util::HttpClient& httpclient, const std::string& apiServerURL,
                      const msgs::RequestHeader& request, Io io);
CallResult RestoreCluster(util::HttpClient& httpclient, const std::string& apiServerURL,
                          const msgs::RestoreClusterRequest& request, Io io);

}  // namespace vexa::apiserver
