/*
 * Turns the text of a five-field cron schedule into one bit set per field and searches those sets
 * for the next matching minute in local time. CronSchedule::parse cuts the text into words, has
 * parseField mark the values of each word in a scratch vector, and copies the marks into the
 * schedule. A failure at any depth travels back as text and ends up in the caller's reason.
 * CronSchedule::next then walks forward day by day, filters the days with dayMatches and leaves
 * calendar arithmetic to mktime.
 */
#include "sandbox/engine/local/cron_schedule.h"

#include <array>
#include <vector>

namespace vexa::sandbox {
namespace {

// The range serves both as the limits of a written value and as what '*' stands for.
struct Field {
  const char* name;
  int low;
  int high;
  const char* const* names;  // for low, low + 1, ...; null when the field has none
};

// The order matters: value turns a position into a number by adding the field's low, so "mar" at
// position 2 becomes 1 + 2 = 3.
constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Keeps empty parts, so "1,,2" gives three parts and the empty one is refused later by value.
// Without a further separator the length passed to substr is oversized, and substr cuts it to the
// rest of the text.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Reads a name or a number of one or two digits, without checking it against the field's range;
// parseField does that.
std::optional<int> value(std::string_view word, const Field& field) {
  if (word.empty()) return std::nullopt;
  if (field.names && word.size() == 3) {
    for (int i = 0; i <= field.high - field.low && i < (field.names == kWeekdays ? 7 : 12); ++i) {
      std::string lower(word);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == field.names[i]) return field.low + i;
    }
  }
  // Two digits are enough for every field, and the limit keeps the sum below from overflowing.
  if (word.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Sets the bits the field names; the reason when it does not parse. `high` may exceed the field's range by
// one for weekdays (7 is Sunday), folded by the caller.
std::optional<std::string> parseField(std::string_view text, const Field& field, int highest,
                                      std::vector<bool>& bits) {
  // The items of a list add up in the same bits. The first bad item ends the field, and the caller
  // drops whatever was marked before it.
  for (std::string_view item : split(text, ',')) {
    const std::vector<std::string_view> stepped = split(item, '/');
    if (stepped.size() > 2) return "'" + std::string(item) + "' has two steps";
    int step = 1;
    if (stepped.size() == 2) {
      // A step is a plain number, so it is read with a field that has no names. Zero must be
      // refused, or the marking loop below would never advance.
      const auto n = value(stepped[1], Field{field.name, 0, 0, nullptr});
      if (!n || *n == 0) return "step '" + std::string(stepped[1]) + "' is not a number from 1 to 99";
      step = *n;
    }
    int first = field.low, last = field.high;
    if (stepped[0] != "*") {
      const std::vector<std::string_view> range = split(stepped[0], '-');
      if (range.size() > 2) return "'" + std::string(stepped[0]) + "' is not a range";
      const auto from = value(range[0], field);
      const auto to = range.size() == 2 ? value(range[1], field) : from;
      if (!from || !to) return "'" + std::string(stepped[0]) + "' is not a value";
      // Together the three tests bound both ends, which keeps every index inside the bits. A range
      // that runs backwards, such as "22-2", is refused rather than wrapped round midnight.
      if (*from < field.low || *to > highest || *from > *to) {
        return "'" + std::string(stepped[0]) + "' is outside " + std::to_string(field.low) + "-" +
               std::to_string(highest);
      }
      first = *from;
      // "5" gives 5 to 5 and "10-20/5" gives 10 to 20; the lone start with a step is widened just
      // below.
      last = range.size() == 2 || stepped.size() == 2 ? *to : *from;
      // "5/15" means from 5 to the end in steps of 15.
      if (range.size() == 1 && stepped.size() == 2) last = field.high;
    }
    for (int i = first; i <= last; i += step) bits[static_cast<std::size_t>(i)] = true;
  }
  return std::nullopt;
}

}  // namespace

// On failure the reason quotes the whole text and names the field, as in "schedule '61 * * * *':
// minute '61' is outside 0-59".
std::optional<CronSchedule> CronSchedule::parse(std::string_view text, std::string& reason) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  const std::string shown(text);
  if (words.size() != 5) {
    reason =
        "schedule '" + shown + "' does not have five fields (minute hour day-of-month month day-of-week)";
    return std::nullopt;
  }
  static const std::array<Field, 5> fields{{{"minute", 0, 59, nullptr},
                                            {"hour", 0, 23, nullptr},
                                            {"day of month", 1, 31, nullptr},
                                            {"month", 1, 12, kMonths},
                                            {"day of week", 0, 6, kWeekdays}}};
  CronSchedule schedule;
  for (std::size_t i = 0; i < 5; ++i) {
    std::vector<bool> bits(64, false);
    // Only the weekday field accepts one more than its high, so that 7 can be written.
    const int highest = i == 4 ? 7 : fields[i].high;
    if (auto failure = parseField(words[i], fields[i], highest, bits)) {
      reason = "schedule '" + shown + "': " + fields[i].name + " " + *failure;
      return std::nullopt;
    }
    for (int b = 0; b < 64; ++b) {
      if (!bits[static_cast<std::size_t>(b)]) continue;
      switch (i) {
        case 0:
          schedule.minutes_.set(static_cast<std::size_t>(b));
          break;
        case 1:
          schedule.hours_.set(static_cast<std::size_t>(b));
          break;
        case 2:
          schedule.days_.set(static_cast<std::size_t>(b));
          break;
        case 3:
          schedule.months_.set(static_cast<std::size_t>(b));
          break;
        default:
          // Folds 7 onto 0: "fri-7" marks 5, 6 and 7 and is stored as 5, 6 and 0.
          schedule.weekdays_.set(static_cast<std::size_t>(b % 7));
          break;
      }
    }
  }
  schedule.anyDay_ = words[2].front() == '*';
  schedule.anyWeekday_ = words[4].front() == '*';
  return schedule;
}

// Needs a time already settled by mktime, because it reads the weekday as well as the date.
bool CronSchedule::dayMatches(const std::tm& local) const {
  if (!months_.test(static_cast<std::size_t>(local.tm_mon + 1))) return false;
  const bool day = days_.test(static_cast<std::size_t>(local.tm_mday));
  const bool weekday = weekdays_.test(static_cast<std::size_t>(local.tm_wday));
  if (anyDay_ || anyWeekday_) return day && weekday;
  return day || weekday;
}

std::optional<std::time_t> CronSchedule::next(std::time_t after) const {
  std::tm base{};
  localtime_r(&after, &base);
  // Day by day, then each named hour and minute of a matching day; mktime settles month ends and clock
  // changes.
  for (int dayOffset = 0; dayOffset <= 366 * 5; ++dayOffset) {
    std::tm day{};
    day.tm_year = base.tm_year;
    day.tm_mon = base.tm_mon;
    // May run past the end of the month: 31 January plus one day is 32 January, which mktime turns
    // into 1 February.
    day.tm_mday = base.tm_mday + dayOffset;
    // Noon keeps a clock change of an hour or so from moving the result to a neighbouring date.
    day.tm_hour = 12;
    day.tm_isdst = -1;
    if (std::mktime(&day) == -1) return std::nullopt;
    if (!dayMatches(day)) continue;
    for (int hour = 0; hour < 24; ++hour) {
      if (!hours_.test(static_cast<std::size_t>(hour))) continue;
      for (int minute = 0; minute < 60; ++minute) {
        if (!minutes_.test(static_cast<std::size_t>(minute))) continue;
        std::tm slot = day;
        slot.tm_hour = hour;
        slot.tm_min = minute;
        slot.tm_sec = 0;
        // Asks mktime to work out daylight saving for this very minute, as it may differ from what
        // held at noon.
        slot.tm_isdst = -1;
        // Days, hours and minutes are tried in rising order, so the first slot that passes the
        // check is the answer; on the first day that check also drops slots already past.
        const std::time_t at = std::mktime(&slot);
        // A minute skipped by a clock change comes out as another hour: not this slot.
        if (at != -1 && at > after && slot.tm_hour == hour && slot.tm_min == minute) return at;
      }
    }
  }
  return std::nullopt;
}

std::string localMinute(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace vexa::sandbox
