/*
 * Loads libcrypto at run time and hands out a table of its functions. The first call to load runs
 * loadOnce, which opens the library and resolves each listed symbol; later calls reuse that
 * result, including a failure, so loading is not retried.
 */
#include "platform/crypto/libcrypto.h"

#include <dlfcn.h>

namespace vexa::crypto {
namespace {

struct Loaded {
  LibCrypto functions;
  std::string error;
};

Loaded loadOnce() {
  Loaded loaded;
  void* library = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    loaded.error = std::string("cannot load libcrypto: ") + (reason != nullptr ? reason : "unknown reason");
    return loaded;
  }
// Binding goes on after a missing symbol, but the error names just the first one.
#define VEXA_LIBCRYPTO_BIND(name)                                                     \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (loaded.functions.name == nullptr && loaded.error.empty()) loaded.error = "libcrypto lacks " #name;
  VEXA_LIBCRYPTO_FUNCTIONS(VEXA_LIBCRYPTO_BIND)
#undef VEXA_LIBCRYPTO_BIND
  return loaded;
}

}  // namespace

// On success error is left untouched, so callers must test the returned pointer.
const LibCrypto* load(std::string& error) {
  static const Loaded loaded = loadOnce();  // stays loaded until the process ends
  if (!loaded.error.empty()) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace vexa::crypto
