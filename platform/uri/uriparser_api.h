#pragma once

// The RFC 3986 parser, loaded on first use like the other libraries that only some commands need.

#include <uriparser/Uri.h>

#include <string>

namespace vexa::uri {

struct Api {
  decltype(&::uriParseSingleUriExA) parseSingleUriEx = nullptr;
  decltype(&::uriFreeUriMembersA) freeUriMembers = nullptr;
};

// The loaded library; nullptr with the reason when it cannot be loaded.
const Api* load(std::string& error);

}  // namespace vexa::uri
