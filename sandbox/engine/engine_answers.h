#pragma once

// What both engines answer and record: a success with its lines, a refusal with its reason, a cluster status,
// and the resource that a create request makes.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "apiserver/pkg/msgs/msgs.h"
#include "operator/pkg/apis/kvr/v1/types.h"

namespace vexa::sandbox {

inline msgs::ClusterResponse ok(std::vector<std::string> results) {
  return {.Results = std::move(results), .Status = {.Code = "ok"}};
}

inline msgs::ClusterResponse refusal(std::string message) {
  return {.Status = {.Code = "error", .Msg = std::move(message)}};
}

inline kvr::v1::VexaClusterStatus status(std::string state, std::string message) {
  return {.State = kvr::v1::VexaClusterState{std::move(state)}, .Message = std::move(message)};
}

// The resource as a create request makes it: kind, name, namespace, a UID from the engine's serial number,
// the creation time to the second, and the cluster settings as the request gives them. The engine sets the
// status.
kvr::v1::VexaCluster newClusterResource(const msgs::CreateClusterRequest& request, std::uint64_t serial,
                                        std::chrono::system_clock::time_point created);

}  // namespace vexa::sandbox
