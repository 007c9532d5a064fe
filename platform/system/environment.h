#pragma once

// Everything a run touches outside itself. Production code gets the process's own; tests inject fakes so that
// output can be read back, variables set per case, time fixed and the retry pauses cost nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace vexa::system {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // The local zone's offset from UTC at the given instant.
  virtual std::chrono::seconds utcOffset(std::chrono::system_clock::time_point at) const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepFor(std::chrono::seconds pause) = 0;
};

struct Environment {
  std::ostream& out;
  std::ostream& err;
  // The value of an environment variable; empty when it is not set (an empty value counts as not set).
  std::function<std::string(std::string_view name)> variable;
  // Asked only when a run needs it.
  std::function<std::filesystem::path()> workingDirectory;
  std::function<bool()> errIsTerminal;
  // Whether standard output is a terminal: text from the apiserver is then shown with its control
  // characters escaped.
  std::function<bool()> outIsTerminal;
  const Clock& clock;
  Sleeper& sleeper;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::seconds utcOffset(std::chrono::system_clock::time_point at) const override;
};

class ThreadSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::seconds pause) override;
};

// Reads the process's variables, working directory and standard error's terminal state.
std::string processVariable(std::string_view name);
std::filesystem::path processWorkingDirectory();
bool processErrIsTerminal();
bool processOutIsTerminal();

}  // namespace vexa::system
