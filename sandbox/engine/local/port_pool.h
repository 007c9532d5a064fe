#pragma once

// Chooses TCP ports on 127.0.0.1 for the local engine's servers.

#include <netinet/in.h>

#include <optional>
#include <set>

namespace vexa::sandbox {

struct PortRange {
  int first = 54400;
  int last = 54999;
};

// The address 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// Whether nothing listens on 127.0.0.1:port now (a bind succeeds).
bool portIsFree(int port);

// `wanted` when it is not 0, not in `taken` and free; else the lowest port of the range that is neither;
// nullopt when there is none.
std::optional<int> choosePort(int wanted, const PortRange& range, const std::set<int>& taken);

}  // namespace vexa::sandbox
