#pragma once

// An instant to the second, as resources carry their time stamps: RFC 3339 text in UTC on the wire.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::codec {

struct Time {
  // The zero time (the first instant of year 1) stands for no time at all; it is written as null or left out.
  static constexpr std::chrono::sys_seconds kZero =
      std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1};

  std::chrono::sys_seconds instant = kZero;

  bool isZero() const { return instant == kZero; }
  bool operator==(const Time&) const = default;
};

// "2026-12-16T10:00:00Z": always UTC, no fraction.
std::string formatTime(const Time& time);

// RFC 3339 date-time text: a fraction of a second is dropped, an offset is turned into UTC. nullopt when the
// text is not such a date-time.
std::optional<Time> parseTime(std::string_view text);

}  // namespace vexa::codec
