// Arbitrary bytes as the sandbox's state file, read the way a start reads it and loaded into the store. A
// state that loads must save and load again to the same text: what the sandbox writes, it can read back.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "sandbox/engine/memory_engine.h"
#include "sandbox/program/state_file.h"

namespace {

// One file in memory for the whole run, rewritten for each input.
const std::string& statePath() {
  static const std::string path = [] {
    const int fd = ::memfd_create("state.json", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

vexa::sandbox::MemoryEngineOptions fixedClock() {
  vexa::sandbox::MemoryEngineOptions options;
  options.now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500'000)); };
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = statePath();
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  auto read = vexa::sandbox::readStateFile(path);
  if (std::holds_alternative<vexa::sandbox::StateFileError>(read)) std::abort();
  const std::optional<std::string>& contents = std::get<std::optional<std::string>>(read);
  if (!contents || contents->size() != size) std::abort();

  vexa::sandbox::MemoryEngine store(fixedClock());
  if (store.loadState(*contents)) return 0;
  const std::string saved = store.saveState();
  vexa::sandbox::MemoryEngine again(fixedClock());
  if (again.loadState(saved) || again.saveState() != saved) std::abort();
  return 0;
}
