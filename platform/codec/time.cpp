/*
 * Converts between Time and its wire text. Parsing goes through the text once, left to right:
 * readDigits and expect share the cursor `at`, and each step relies on the one before having moved
 * it past its own characters. The first mismatch ends the parse with nullopt. Fields are
 * range-checked before they are combined into an instant, and formatting splits an instant back
 * into a UTC date and clock time.
 */
#include "platform/codec/time.h"

#include <cstdio>

namespace vexa::codec {
namespace {

// Reads exactly `digits` decimal digits at text[at], moving past them.
std::optional<int> readDigits(std::string_view text, std::size_t& at, std::size_t digits) {
  // Checked up front so that the loop can index without a bounds test.
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t end = at + digits; at < end; ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
  }
  return value;
}

// On a mismatch the cursor stays put, so parseTime can also use this to test for an optional
// character.
bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::string formatTime(const Time& time) {
  using namespace std::chrono;
  // floor rounds towards the past, so the clock part is never negative: one second before the
  // epoch gives 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(time.instant);
  const year_month_day date{day};
  const hh_mm_ss clock{time.instant - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<Time> parseTime(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = readDigits(text, at, 4);
  if (!y || !expect(text, at, '-')) return std::nullopt;
  const auto mo = readDigits(text, at, 2);
  if (!mo || !expect(text, at, '-')) return std::nullopt;
  const auto d = readDigits(text, at, 2);
  if (!d || !expect(text, at, 'T')) return std::nullopt;
  const auto h = readDigits(text, at, 2);
  if (!h || !expect(text, at, ':')) return std::nullopt;
  const auto mi = readDigits(text, at, 2);
  if (!mi || !expect(text, at, ':')) return std::nullopt;
  const auto s = readDigits(text, at, 2);
  if (!s) return std::nullopt;
  if (expect(text, at, '.')) {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point needs at least one digit after it.
    if (at == from) return std::nullopt;
  }
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // The conversion to sys_days would not reject an impossible day: 2025-02-29 would quietly become
  // March 1.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  seconds offset{0};
  if (!expect(text, at, 'Z')) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const bool east = text[at++] == '+';
    const auto oh = readDigits(text, at, 2);
    if (!oh || !expect(text, at, ':')) return std::nullopt;
    const auto om = readDigits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (!east) offset = -offset;
  }
  if (at != text.size()) return std::nullopt;
  // The offset is how far local time runs ahead of UTC, hence the subtraction: 12:00:00+02:00
  // gives 10:00:00Z, and 10:00:00-05:00 gives 15:00:00Z.
  const sys_seconds local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
  return Time{local - offset};
}

}  // namespace vexa::codec
