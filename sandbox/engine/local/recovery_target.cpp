/*
 * Turns a written timestamp into microseconds since the Unix epoch, and such a moment back into
 * UTC text. The parser moves one position through the text, field by field, and gives up at the
 * first mismatch; calendar checks and the conversion follow once the whole text is consumed. A
 * text without an offset is read in the process's local time zone. The formatter writes six
 * fraction digits and +00, so the parser reads four-digit years back to the same moment.
 */
#include "sandbox/engine/local/recovery_target.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace vexa::sandbox {
namespace {

// Reads exactly `digits` decimal digits at `at`.
bool number(std::string_view text, std::size_t& at, int digits, int& value) {
  if (at + static_cast<std::size_t>(digits) > text.size()) return false;
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[at++];
    // A failure here leaves `at` past the bad character, so the caller must give up, not try
    // another reading from there.
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<Microseconds> parseRecoveryTarget(std::string_view text, std::string& reason) {
  const std::string shown(text);
  // Set before parsing so that each early return already carries it; it stays set on success too,
  // so it means something only with nullopt.
  reason = "timestamp '" + shown +
           "' is neither RFC 3339 (2026-12-16T21:30:05Z) nor PostgreSQL's form (2026-12-16 21:30:05+00)";
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(text, at, 4, year) || !expect(text, at, '-') || !number(text, at, 2, month) ||
      !expect(text, at, '-') || !number(text, at, 2, day)) {
    return std::nullopt;
  }
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  if (!number(text, at, 2, hour) || !expect(text, at, ':') || !number(text, at, 2, minute) ||
      !expect(text, at, ':') || !number(text, at, 2, second)) {
    return std::nullopt;
  }
  long micros = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the sixth are consumed but dropped, not rounded: .1234567 gives 123456.
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: .5 becomes 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  std::optional<int> offsetMinutes;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    offsetMinutes = 0;
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!number(text, at, 2, hours)) return std::nullopt;
    if (at < text.size() && text[at] == ':') ++at;
    // Minutes may be left out: +05 gives 300, while +0530 and +05:30 both give 330.
    if (at < text.size() && !number(text, at, 2, minutes)) return std::nullopt;
    if (hours > 15 || minutes > 59) return std::nullopt;
    offsetMinutes = sign * (hours * 60 + minutes);
  }
  if (at != text.size()) return std::nullopt;
  // Ranges are checked against a calendar: 2026-02-30 does not exist.
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    reason = "timestamp '" + shown + "' names no real moment";
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  if (offsetMinutes) {
    // The offset is subtracted to reach UTC: 21:30:05+02 is 19:30:05 UTC.
    seconds = std::chrono::sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 +
              second - *offsetMinutes * 60LL;
  } else {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Negative lets mktime decide whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    const std::time_t made = std::mktime(&local);
    if (made == -1) {
      reason = "timestamp '" + shown + "' names no moment of the local time zone";
      return std::nullopt;
    }
    seconds = made;
  }
  return Microseconds(std::chrono::microseconds(seconds * 1000000LL + micros));
}

std::string formatRecoveryTarget(Microseconds moment) {
  const auto micros = moment.time_since_epoch().count();
  // Rounds down, also before 1970, so the fraction is never negative: -1 gives second -1 and
  // fraction 999999, printed as 23:59:59.999999.
  const std::time_t seconds =
      static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
  const long fraction = static_cast<long>(micros - static_cast<std::int64_t>(seconds) * 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld+00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return text;
}

}  // namespace vexa::sandbox
