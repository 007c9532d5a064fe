#pragma once

// What keeps and changes the clusters behind the sandbox's endpoints. The router decodes a request, checks
// what every engine needs checked (names, the request's shape) and hands it to the engine; the engine answers
// with the response the client receives. Two engines exist: one that keeps clusters as records in memory, and
// one that runs real database servers on this machine.
//
// A change is answered with Code "ok" only once it is stored: the engine applies it, hands its whole state to
// PersistState and, when that fails, undoes the change and answers an error whose Msg says the change was not
// stored and why.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/pkg/msgs/msgs.h"
#include "operator/pkg/apis/kvr/v1/types.h"

namespace vexa::sandbox {

// Writes the engine's whole state durably (write, flush to disk, rename, flush of the directory); returns the
// reason when it could not. Empty when the sandbox keeps no state file.
using PersistState = std::function<std::optional<std::string>(const std::string& state)>;

// The Msg of a change refused because it could not be stored; the router tells the access log so.
inline constexpr std::string_view kNotStoredPrefix = "the change was not stored: ";
inline std::string notStoredMessage(std::string_view reason) {
  return std::string(kNotStoredPrefix) + std::string(reason);
}

class Engine {
 public:
  virtual ~Engine() = default;

  // One request each; thread-safe.
  virtual msgs::ClusterResponse create(const msgs::CreateClusterRequest& request) = 0;
  virtual msgs::ClusterResponse show(const msgs::ShowClusterRequest& request) = 0;
  virtual msgs::ClusterResponse scale(const msgs::ScaleClusterRequest& request) = 0;
  virtual msgs::ClusterResponse remove(const msgs::DeleteClusterRequest& request) = 0;
  virtual msgs::ClusterResponse backup(const msgs::BackupClusterRequest& request) = 0;
  virtual msgs::ClusterResponse showBackups(const msgs::RequestHeader& request) = 0;
  virtual msgs::ClusterResponse restore(const msgs::RestoreClusterRequest& request) = 0;

  // The cluster resource as the engine holds it, passwords included; nullopt when there is no such cluster.
  virtual std::optional<kvr::v1::VexaCluster> resource(const std::string& namespaceName,
                                                       const std::string& name) = 0;

  // The whole state as JSON, as PersistState receives it, and a state read back from such a text (the reason
  // when it does not fit; the engine is then left as it was).
  virtual std::string saveState() = 0;
  virtual std::optional<std::string> loadState(std::string_view json) = 0;

  // Ends whatever the engine runs in the background (timers, servers); called once when the sandbox stops.
  virtual void stop() {}
};

}  // namespace vexa::sandbox
