#pragma once

// Which servers a cluster has and which of them is the primary, as a value. Every server has an id that the
// cluster never gives again (its directory is nodeK with K the id, and its replication slot is named after
// it), so that no operation mistakes one server for another after a failover or a scaling: list order means
// nothing here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexa::sandbox {

struct TopologyNode {
  int index = 0;  // the id: nodeK on disk, never reused in the cluster's life
  int port = 0;
  std::string role;  // "primary" or "standby", kept in step with the topology's primary
};

class Topology {
 public:
  Topology() = default;

  // A new cluster: the primary gets id 0, the standbys 1, 2, ... in the order of their ports.
  static Topology fresh(int primaryPort, const std::vector<int>& standbyPorts);
  // The topology of stored servers: exactly one primary and distinct ids of 0 and up. A next id that is
  // missing (0) or not above every id in use becomes the highest id + 1.
  static std::variant<Topology, std::string> fromStored(std::vector<TopologyNode> nodes, std::int64_t nextId);

  const TopologyNode& primary() const;
  int primaryId() const { return primaryId_; }
  // The standbys by id.
  std::vector<TopologyNode> standbys() const;
  // The primary first, then the standbys by id.
  std::vector<TopologyNode> nodes() const;
  const TopologyNode* find(int id) const;
  std::size_t standbyCount() const { return nodes_.empty() ? 0 : nodes_.size() - 1; }
  int nextId() const { return nextId_; }

  // An id for a new standby, never one the cluster had.
  int takeId() { return nextId_++; }
  // Adds a standby under an id from takeId; false when the id is taken or was never given out.
  bool addStandby(int id, int port);
  // Removes a standby; the primary is never removed (false).
  bool removeStandby(int id);
  // The standbys that scaling down to `target` removes: the highest ids first, never the primary.
  std::vector<TopologyNode> surplus(std::size_t target) const;
  // Gives a server another port (another program took its own); false for an unknown id.
  bool setPort(int id, int port);
  // Makes a standby the primary; the former primary stays, as a standby. False for an unknown id.
  bool promote(int id);

 private:
  std::vector<TopologyNode> nodes_;  // by id
  int primaryId_ = 0;
  int nextId_ = 0;
};

}  // namespace vexa::sandbox
