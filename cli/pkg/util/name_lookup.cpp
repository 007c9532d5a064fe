#include "cli/pkg/util/name_lookup.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace vexa::util::detail {
namespace {

std::string lookupReason(const std::string& host, int failed, int systemError) {
  const std::string reason = failed == EAI_SYSTEM ? std::strerror(systemError) : gai_strerror(failed);
  return "lookup " + host + ": " + reason;
}

// A lookup in the resolver's own thread that the caller can walk away from at its deadline. What the thread
// still uses then is left behind on purpose: freeing it under a running lookup would be worse than the few
// bytes kept until the process ends.
struct PendingLookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
};

Lookup lookUpWithin(const Url& url, const addrinfo& hints,
                    const std::chrono::steady_clock::time_point deadline) {
  auto pending = std::make_unique<PendingLookup>();
  pending->host = url.host;
  pending->port = url.port;
  pending->hints = hints;
  pending->request.ar_name = pending->host.c_str();
  pending->request.ar_service = pending->port.c_str();
  pending->request.ar_request = &pending->hints;
  gaicb* requests[] = {&pending->request};
  sigevent quiet{};
  quiet.sigev_notify = SIGEV_NONE;
  if (const int failed = getaddrinfo_a(GAI_NOWAIT, requests, 1, &quiet); failed != 0)
    return {nullptr, lookupReason(url.host, failed, errno), false};
  while (gai_error(&pending->request) == EAI_INPROGRESS) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      const int cancelled = gai_cancel(&pending->request);
      if (cancelled == EAI_ALLDONE) break;  // it finished after all
      if (cancelled != EAI_CANCELED) pending.release();
      return {nullptr, {}, true};
    }
    timespec wait{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
    gai_suspend(requests, 1, &wait);
  }
  const int failed = gai_error(&pending->request);
  if (failed != 0) return {nullptr, lookupReason(url.host, failed, EIO), false};
  return {AddressList(pending->request.ar_result), {}, false};
}

}  // namespace

Lookup lookUp(const Url& url, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address in the URL needs no resolver at all.
  hints.ai_flags = AI_NUMERICSERV | (url.hostIsAddress ? AI_NUMERICHOST : 0);
  if (deadline && !url.hostIsAddress) return lookUpWithin(url, hints, *deadline);
  addrinfo* found = nullptr;
  if (const int failed = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); failed != 0)
    return {nullptr, lookupReason(url.host, failed, errno), false};
  return {AddressList(found), {}, false};
}

}  // namespace vexa::util::detail
