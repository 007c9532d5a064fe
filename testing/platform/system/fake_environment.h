#pragma once

// Test doubles for the injected environment: captured streams, a variable table, a settable clock and a
// sleeper that only records its pauses.

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system/environment.h"

namespace vexa::system {

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point current{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}};
  std::chrono::seconds offset{0};

  std::chrono::system_clock::time_point now() const override { return current; }
  std::chrono::seconds utcOffset(std::chrono::system_clock::time_point) const override { return offset; }
};

class RecordingSleeper final : public Sleeper {
 public:
  std::vector<std::chrono::seconds> pauses;
  // Called after each pause is recorded, e.g. to make a peer reachable again after the third one.
  std::function<void(std::size_t pauseCount)> onPause;

  void sleepFor(std::chrono::seconds pause) override {
    pauses.push_back(pause);
    if (onPause) onPause(pauses.size());
  }
};

struct FakeEnvironment {
  std::ostringstream out;
  std::ostringstream err;
  std::map<std::string, std::string, std::less<>> variables;
  std::filesystem::path workingDirectory{"."};
  bool errIsTerminal = false;
  bool outIsTerminal = false;
  FakeClock clock;
  RecordingSleeper sleeper;

  Environment environment() {
    return Environment{
        .out = out,
        .err = err,
        .variable =
            [this](std::string_view name) {
              auto found = variables.find(name);
              return found == variables.end() ? std::string() : found->second;
            },
        .workingDirectory = [this] { return workingDirectory; },
        .errIsTerminal = [this] { return errIsTerminal; },
        .outIsTerminal = [this] { return outIsTerminal; },
        .clock = clock,
        .sleeper = sleeper,
    };
  }
};

}  // namespace vexa::system
