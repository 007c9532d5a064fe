/*
 * Joins the caller's request fields into one log line and hands it to the sink; the injected clock
 * supplies only the time stamp, while the duration comes from the steady clock, so adjusting the
 * system time cannot distort it.
 */
#include "sandbox/http/access_log.h"

#include <cstdio>
#include <ctime>

namespace vexa::sandbox {
namespace {

// "2026-12-16T10:00:00.123Z"
std::string timestamp(std::chrono::system_clock::time_point at) {
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(at);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime has no field for fractions, so the milliseconds go in where it stopped: a count of
  // 5007 modulo 1000 leaves 7, padded to ".007Z".
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(milliseconds.time_since_epoch().count() % 1000));
  return text;
}

}  // namespace

void AccessLog::write(std::string_view subject, std::string_view method, std::string_view target,
                      std::string_view outcome, std::chrono::steady_clock::time_point began,
                      std::string_view cluster) const {
  // Without a sink, neither the clock nor the formatting is touched.
  if (!sink_) return;
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1fms", took.count());
  std::string line = timestamp(now_()) + " client=" + quotedForLog(subject.empty() ? "-" : subject) + " " +
                     (method.empty() ? "-" : std::string(method)) + " " +
                     quotedForLog(target.empty() ? "-" : target) + " " + std::string(outcome) + " " +
                     duration;
  if (!cluster.empty()) line += " cluster=" + quotedForLog(cluster);
  sink_(line);
}

}  // namespace vexa::sandbox
