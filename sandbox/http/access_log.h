#pragma once

// The access log: one line per request saying when, who, what, the outcome, how long it took and the cluster
// it named. Bodies are never logged: they carry passwords and sealed credentials.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "sandbox/http/handler.h"
#include "sandbox/text/log_text.h"  // quotedForLog, for the fields of a line

namespace vexa::sandbox {

class AccessLog {
 public:
  // An empty sink logs nothing; the time stamps come from the clock.
  AccessLog(LogSink sink, std::function<std::chrono::system_clock::time_point()> now)
      : sink_(std::move(sink)), now_(std::move(now)) {}

  // Empty fields show as "-"; the cluster part only when there is one.
  void write(std::string_view subject, std::string_view method, std::string_view target,
             std::string_view outcome, std::chrono::steady_clock::time_point began,
             std::string_view cluster) const;

 private:
  LogSink sink_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace vexa::sandbox
