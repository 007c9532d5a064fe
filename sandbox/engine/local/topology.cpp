/*
 * Keeps a cluster's servers in a list sorted by id, with the primary recorded twice: in primaryId_
 * and in the nodes' roles. fresh and fromStored build a list with exactly one primary, and promote
 * changes both records together. A new standby takes its id from takeId first and then goes
 * through addStandby; surplus names the servers that a scaling down then passes to removeStandby.
 * Lookups go by id, never by position.
 */
#include "sandbox/engine/local/topology.h"

#include <algorithm>

namespace vexa::sandbox {

namespace {

constexpr const char* kPrimary = "primary";
constexpr const char* kStandby = "standby";

}  // namespace

// primaryId_ keeps its default 0, which is the id the primary gets here. Each standby's id is the
// list's size before it is added: 1 for the first, 2 for the second.
Topology Topology::fresh(int primaryPort, const std::vector<int>& standbyPorts) {
  Topology topology;
  topology.nodes_.push_back({0, primaryPort, kPrimary});
  for (int port : standbyPorts) {
    topology.nodes_.push_back({static_cast<int>(topology.nodes_.size()), port, kStandby});
  }
  topology.nextId_ = static_cast<int>(topology.nodes_.size());
  return topology;
}

std::variant<Topology, std::string> Topology::fromStored(std::vector<TopologyNode> nodes,
                                                         std::int64_t nextId) {
  Topology topology;
  // Sorting puts equal ids side by side for the duplicate check and the highest id last for
  // nextId_.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  int primaries = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].index < 0) return "a server with the negative number " + std::to_string(nodes[i].index);
    if (i > 0 && nodes[i].index == nodes[i - 1].index) {
      return "two servers with the number " + std::to_string(nodes[i].index);
    }
    if (nodes[i].role == kPrimary) {
      ++primaries;
      topology.primaryId_ = nodes[i].index;
    } else if (nodes[i].role != kStandby) {
      return "server " + std::to_string(nodes[i].index) + " has the role '" + nodes[i].role + "'";
    }
  }
  // An empty list is refused here too, so back() below has an element.
  if (primaries != 1)
    return primaries == 0 ? std::string("no primary") : std::string("more than one primary");
  const int highest = nodes.back().index;
  // With a highest id of 5, a stored 3 becomes 6; with a highest id of 1, a stored 7 stays. The
  // 64-bit value is capped before it is narrowed to int.
  topology.nextId_ =
      nextId > highest ? static_cast<int>(std::min<std::int64_t>(nextId, 1 << 30)) : highest + 1;
  topology.nodes_ = std::move(nodes);
  return topology;
}

// Needs a server with the id primaryId_, which a default-constructed topology lacks. The reference
// points into nodes_, so adding or removing a server can invalidate it.
const TopologyNode& Topology::primary() const { return *find(primaryId_); }

std::vector<TopologyNode> Topology::standbys() const {
  std::vector<TopologyNode> found;
  for (const TopologyNode& node : nodes_) {
    if (node.index != primaryId_) found.push_back(node);
  }
  return found;
}

std::vector<TopologyNode> Topology::nodes() const {
  std::vector<TopologyNode> all{primary()};
  for (TopologyNode& node : standbys()) all.push_back(std::move(node));
  return all;
}

const TopologyNode* Topology::find(int id) const {
  const auto found =
      std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& node) { return node.index == id; });
  return found == nodes_.end() ? nullptr : &*found;
}

bool Topology::addStandby(int id, int port) {
  // An id at or above nextId_ has not been given out, so takeId must come first.
  if (id < 0 || id >= nextId_ || find(id)) return false;
  nodes_.push_back({id, port, kStandby});
  std::sort(nodes_.begin(), nodes_.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return true;
}

// nextId_ stays as it is, so takeId does not hand out the removed id again. An unknown id erases
// nothing and gives false.
bool Topology::removeStandby(int id) {
  if (id == primaryId_) return false;
  return std::erase_if(nodes_, [&](const TopologyNode& node) { return node.index == id; }) == 1;
}

std::vector<TopologyNode> Topology::surplus(std::size_t target) const {
  std::vector<TopologyNode> found = standbys();
  std::reverse(found.begin(), found.end());
  // Checked before the subtraction, which would wrap around for a target above the count. Standbys
  // 3, 1, 0 with a target of 2 leave one entry: 3.
  if (found.size() <= target) return {};
  found.resize(found.size() - target);
  return found;
}

bool Topology::setPort(int id, int port) {
  const auto found =
      std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& node) { return node.index == id; });
  if (found == nodes_.end()) return false;
  found->port = port;
  return true;
}

bool Topology::promote(int id) {
  if (!find(id)) return false;
  primaryId_ = id;
  // Rewriting each role demotes the former primary in the same pass, so exactly one primary
  // remains.
  for (TopologyNode& node : nodes_) node.role = node.index == id ? kPrimary : kStandby;
  return true;
}

}  // namespace vexa::sandbox
