#pragma once

// The levelled logger: every log line of the program goes through one instance, to standard error.

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/system/environment.h"

namespace vexa::log {

enum class Level { Info, Debug };

class Logger {
 public:
  // The start time for the terminal form's elapsed seconds is taken from the clock now. Without colour the
  // terminal form keeps its layout and leaves out the colour sequences.
  Logger(std::ostream& err, const system::Clock& clock, std::function<bool()> errIsTerminal,
         bool colour = true);

  void setLevel(Level level) { level_ = level; }
  Level level() const { return level_; }

  void debug(std::string_view message);
  void info(std::string_view message);

 private:
  void write(Level level, std::string_view message);

  std::ostream& err_;
  const system::Clock& clock_;
  std::function<bool()> errIsTerminal_;
  bool colour_;
  std::optional<bool> terminal_;  // decided once, at the first line
  std::chrono::system_clock::time_point start_;
  Level level_ = Level::Info;
};

// Whether the environment lets terminal lines be coloured: not when NO_COLOR is set to anything, nor when
// TERM is "dumb".
bool colourAllowed(const std::function<std::string(std::string_view)>& variable);

// The date-stamped line written when a file the run cannot do without is unreadable:
// "YYYY/MM/DD HH:MM:SS " in local time, the message and a line break.
void writeFatalLine(std::ostream& err, const system::Clock& clock, std::string_view message);

}  // namespace vexa::log
