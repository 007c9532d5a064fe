#pragma once

// Five-field cron schedules (minute hour day-of-month month day-of-week) in the machine's local time:
// numbers,
// '*', ranges 'a-b', steps '*/n' and 'a-b/n', lists 'a,b', month and weekday names (jan, mon), and 7 for
// Sunday. As in cron, when both day fields are restricted a day matching either one fires.

#include <bitset>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::sandbox {

class CronSchedule {
 public:
  // The schedule, or nullopt with the reason in `reason`.
  static std::optional<CronSchedule> parse(std::string_view text, std::string& reason);

  // The first minute strictly after `after` that the schedule names; nullopt when none comes within five
  // years (30 February).
  std::optional<std::time_t> next(std::time_t after) const;

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool anyDay_ = true;
  bool anyWeekday_ = true;

  bool dayMatches(const std::tm& local) const;
};

// "2026-12-17 03:00" in local time.
std::string localMinute(std::time_t moment);

}  // namespace vexa::sandbox
