/*
 * Opens libcurl at run time, looks up the functions that Api lists and initialises the library.
 * load() runs loadOnce() on its first call and keeps the outcome, good or bad, in a static, so a
 * later call gets the same pointer or the same error text without another attempt.
 */
#include "platform/curl/curl_api.h"

#include <dlfcn.h>

namespace vexa::curl {
namespace {

struct Loaded {
  Api api{};
  std::string error;
};

// Function is deduced from the Api member passed in, so that member's declared type decides the
// cast and must match the C function's signature.
template <class Function>
bool bind(void* library, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr) error = std::string("libcurl lacks ") + name;
  return function != nullptr;
}

Loaded loadOnce() {
  Loaded loaded;
  void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    loaded.error = std::string("cannot load libcurl: ") + (reason != nullptr ? reason : "unknown reason");
    return loaded;
  }
  Api& api = loaded.api;
  api.library = library;
  std::string& error = loaded.error;
  // The chain stops at the first missing symbol, so the error names that one, and the members
  // after it stay null.
  const bool complete = bind(library, "curl_global_init", api.global_init, error) &&
                        bind(library, "curl_easy_init", api.easy_init, error) &&
                        bind(library, "curl_easy_setopt", api.easy_setopt, error) &&
                        bind(library, "curl_easy_perform", api.easy_perform, error) &&
                        bind(library, "curl_easy_getinfo", api.easy_getinfo, error) &&
                        bind(library, "curl_easy_cleanup", api.easy_cleanup, error) &&
                        bind(library, "curl_easy_strerror", api.easy_strerror, error) &&
                        bind(library, "curl_slist_append", api.slist_append, error) &&
                        bind(library, "curl_slist_free_all", api.slist_free_all, error);
  if (complete && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "cannot initialise libcurl";
  return loaded;
}

}  // namespace

const Api* load(std::string& error) {
  static const Loaded loaded = loadOnce();  // the library stays loaded until the process ends
  // An empty error text is the only mark of success.
  if (!loaded.error.empty()) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace vexa::curl
