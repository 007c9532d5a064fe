/*
 * Answers the environment's questions from the running process; where a lookup fails, a fallback
 * value is returned instead of an error.
 */
#include "platform/system/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

namespace vexa::system {

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::seconds SystemClock::utcOffset(std::chrono::system_clock::time_point at) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // When the zone cannot be worked out, an offset of zero makes local stamps read as UTC.
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

void ThreadSleeper::sleepFor(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

std::string processVariable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::filesystem::path processWorkingDirectory() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing.
  auto path = std::filesystem::current_path(ignored);
  return ignored ? std::filesystem::path(".") : path;
}

bool processErrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool processOutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace vexa::system
