#pragma once

// Finding the server's addresses, within the call's deadline when it has one.

#include <netdb.h>

#include <memory>
#include <string>

#include "cli/pkg/util/deadline.h"
#include "cli/pkg/util/url.h"

namespace vexa::util::detail {

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddrinfoFree>;

// The addresses, or the reason there are none; timedOut when the deadline came first.
struct Lookup {
  AddressList addresses;
  std::string error;
  bool timedOut = false;
};

// An address in the URL is taken as it is; a name goes to the system resolver.
Lookup lookUp(const Url& url, const Deadline& deadline);

}  // namespace vexa::util::detail
