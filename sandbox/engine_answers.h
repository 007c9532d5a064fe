#pragma once

// The answers the engines give: a success with its lines, a refusal with its reason, and a cluster status.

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

}  // namespace vexa::sandbox
