/*
 * Finds a usable loopback port by trial: a candidate absent from the caller's set is bound on a
 * throwaway socket, and the first that binds is returned. Nothing is reserved, so a port handed
 * out but not yet bound is avoided only while the caller keeps it in that set.
 */
#include "sandbox/engine/local/port_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vexa::sandbox {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool portIsFree(int port) {
  if (port <= 0 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a descriptor nothing can be tried, so the port counts as not free.
  if (fd < 0) return false;
  // As the server itself will: a port whose old connections linger in TIME_WAIT is free.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopbackAddress(port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

std::optional<int> choosePort(int wanted, const PortRange& range, const std::set<int>& taken) {
  if (wanted != 0 && !taken.contains(wanted) && portIsFree(wanted)) return wanted;
  for (int port = range.first; port <= range.last; ++port) {
    if (!taken.contains(port) && portIsFree(port)) return port;
  }
  return std::nullopt;
}

}  // namespace vexa::sandbox
