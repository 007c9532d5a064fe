/*
 * Looks up two uriparser functions at run time and hands them out as one shared table. load() does
 * the lookup once, through a function-local static, so a failure is remembered for the rest of the
 * process too.
 */
#include "platform/uri/uriparser_api.h"

#include <dlfcn.h>

namespace vexa::uri {
namespace {

struct Loaded {
  Api api;
  std::string error;
};

Loaded loadOnce() {
  Loaded loaded;
  void* library = dlopen("liburiparser.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    loaded.error =
        std::string("cannot load liburiparser: ") + (reason != nullptr ? reason : "unknown reason");
    return loaded;
  }
  // The library handle stays open, because these pointers are valid only while the library is
  // loaded.
  loaded.api.parseSingleUriEx =
      reinterpret_cast<decltype(&::uriParseSingleUriExA)>(dlsym(library, "uriParseSingleUriExA"));
  loaded.api.freeUriMembers =
      reinterpret_cast<decltype(&::uriFreeUriMembersA)>(dlsym(library, "uriFreeUriMembersA"));
  if (loaded.api.parseSingleUriEx == nullptr || loaded.api.freeUriMembers == nullptr) {
    loaded.error = "liburiparser lacks the URI parser";
  }
  return loaded;
}

}  // namespace

const Api* load(std::string& error) {
  static const Loaded loaded = loadOnce();
  if (!loaded.error.empty()) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace vexa::uri
