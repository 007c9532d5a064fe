// The pure rules behind backups: cron schedules, restore timestamps, and which backups pruning removes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sandbox/engine/local/backup_store.h"
#include "sandbox/engine/local/cron_schedule.h"
#include "sandbox/engine/local/recovery_target.h"

namespace vexa::sandbox {
namespace {

// Runs the body with the local time zone set to `zone`, then puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    // Kept apart from the text so that an unset TZ is removed again later and not set to an empty
    // string.
    hadOld_ = old != nullptr;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Runs also when an ASSERT leaves the test early, so a failing test does not pass its zone on to
  // the next one.
  ~ZoneScope() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// Takes the month as 1 to 12, while tm counts months from 0 and years from 1900. timegm ignores
// TZ, so the expected values stay the same under any ZoneScope.
std::time_t utc(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return ::timegm(&t);
}

TEST(CronSchedule, FindsTheNextMinute) {
  ZoneScope zone("UTC");
  const std::time_t from = utc(2026, 12, 17, 2, 30);  // a Thursday
  struct Case {
    const char* cron;
    std::time_t next;
  } cases[] = {
      {"* * * * *", utc(2026, 12, 17, 2, 31)},
      {"0 3 * * *", utc(2026, 12, 17, 3, 0)},
      {"30 2 * * *", utc(2026, 12, 18, 2, 30)},  // strictly after
      {"*/15 * * * *", utc(2026, 12, 17, 2, 45)},
      {"5-10/2 4 * * *", utc(2026, 12, 17, 4, 5)},
      {"0 0 1 * *", utc(2027, 1, 1, 0, 0)},
      {"0 0 * * sun", utc(2026, 12, 20, 0, 0)},
      {"0 0 * * 7", utc(2026, 12, 20, 0, 0)},
      {"0 0 * * MON-FRI", utc(2026, 12, 18, 0, 0)},
      {"0 12 29 feb *", utc(2028, 2, 29, 12, 0)},
      // Both day fields restricted: either one fires (the 25th, or the next Monday, the 21st).
      {"0 0 25 * 1", utc(2026, 12, 21, 0, 0)},
      {"0,45 2 * dec *", utc(2026, 12, 17, 2, 45)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cron);
    std::string reason;
    const auto schedule = CronSchedule::parse(c.cron, reason);
    // ASSERT returns from the test on failure, which keeps the next line from dereferencing an
    // empty schedule.
    ASSERT_TRUE(schedule) << reason;
    EXPECT_EQ(schedule->next(from), c.next);
  }
  std::string reason;
  // Day 30 and month 2 are each in range, so the text parses, but no year has that date. The
  // search must end with nullopt and not run on forever.
  EXPECT_EQ(CronSchedule::parse("0 0 30 2 *", reason)->next(from), std::nullopt);
}

TEST(CronSchedule, SkipsAMinuteTheClockJumpsOver) {
  ZoneScope zone("Europe/Berlin");
  std::string reason;
  // 2027-03-28 02:30 does not exist in Berlin: the clock goes from 02:00 to 03:00.
  const auto schedule = CronSchedule::parse("30 2 * * *", reason);
  ASSERT_TRUE(schedule);
  // The start is 13:00 in Berlin on the 27th, past that day's 02:30. The 28th has no 02:30, so the
  // 29th is next, and at UTC+2 that is 00:30 UTC.
  const std::time_t next = *schedule->next(utc(2027, 3, 27, 12, 0));
  EXPECT_EQ(next, utc(2027, 3, 29, 0, 30));  // 02:30 CEST on the 29th
}

TEST(CronSchedule, RefusesWhatDoesNotParse) {
  struct Case {
    const char* cron;
    const char* says;
  } cases[] = {
      {"", "five fields"},
      {"* * * *", "five fields"},
      {"* * * * * *", "five fields"},
      {"60 * * * *", "minute '60' is outside 0-59"},
      {"* 24 * * *", "hour '24' is outside 0-23"},
      {"* * 0 * *", "day of month '0' is outside 1-31"},
      {"* * * 13 *", "month '13' is outside 1-12"},
      {"* * * * 8", "day of week '8' is outside 0-7"},
      {"*/0 * * * *", "step '0'"},
      {"5-1 * * * *", "outside"},
      {"a * * * *", "'a' is not a value"},
      {"1,,2 * * * *", "'' is not a value"},
      {"@daily", "five fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cron);
    std::string reason;
    EXPECT_FALSE(CronSchedule::parse(c.cron, reason));
    // Looks for a fragment only, so the wording around it can change without breaking the test.
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
  }
}

TEST(RecoveryTarget, ReadsBothFormsAndWritesUtc) {
  // The zone matters only for texts without an offset: Berlin is one hour ahead of UTC in December
  // and two in July, so the two local cases cover both.
  ZoneScope zone("Europe/Berlin");
  struct Case {
    const char* text;
    const char* utc;  // null: refused
  } cases[] = {
      {"2026-12-16T21:30:05Z", "2026-12-16 21:30:05.000000+00"},
      {"2026-12-16t21:30:05z", "2026-12-16 21:30:05.000000+00"},
      {"2026-12-16T22:30:05.25+01:00", "2026-12-16 21:30:05.250000+00"},
      {"2026-12-16 21:30:05+00", "2026-12-16 21:30:05.000000+00"},
      {"2026-12-16 16:30:05.1234567-05", "2026-12-16 21:30:05.123456+00"},
      {"2026-12-16 23:30:05+0200", "2026-12-16 21:30:05.000000+00"},
      {"2026-12-16 22:30:05", "2026-12-16 21:30:05.000000+00"},  // local time, CET
      {"2026-07-01 10:00:00", "2026-07-01 08:00:00.000000+00"},  // CEST
      {"2026-02-30 10:00:00Z", nullptr},
      {"2026-12-16 24:00:00Z", nullptr},
      {"2026-12-16", nullptr},
      {"2026-12-16 21:30Z", nullptr},
      {"2026-12-16 21:30:05 UTC", nullptr},
      {"2026-12-16T21:30:05.Z", nullptr},
      {"yesterday", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reason;
    const auto moment = parseRecoveryTarget(c.text, reason);
    // A refusal must also give a reason. The continue keeps the empty result from being
    // dereferenced below.
    if (!c.utc) {
      EXPECT_FALSE(moment);
      EXPECT_FALSE(reason.empty());
      continue;
    }
    ASSERT_TRUE(moment) << reason;
    // The output always has six decimals: .25 is padded to .250000, and .1234567 is cut to
    // .123456, not rounded up to .123457.
    EXPECT_EQ(formatRecoveryTarget(*moment), c.utc);
  }
}

// The ids stand in order of finish time, with a failed and a running backup between the completed
// a, c and e, so a rule that counted every backup would give different results.
TEST(BackupPruning, KeepsTheNewestCompletedOnes) {
  auto backup = [](std::string id, std::string state, std::int64_t finished) {
    BackupRecord record;
    record.Id = std::move(id);
    record.State = std::move(state);
    record.FinishedAt = finished;
    return record;
  };
  const std::vector<BackupRecord> backups{backup("a", "completed", 10), backup("b", "failed", 20),
                                          backup("c", "completed", 30), backup("d", "running", 0),
                                          backup("e", "completed", 40)};
  using Ids = std::vector<std::string>;
  // Of the completed ones, e (40) and c (30) are the newest two, which leaves a (10) to go.
  EXPECT_EQ(backupsToPrune(backups, 2), (Ids{"a"}));
  // Exactly three are completed, so nothing goes. If the failed b took one of the places, a would
  // be pruned here.
  EXPECT_EQ(backupsToPrune(backups, 3), Ids{});
  EXPECT_EQ(backupsToPrune(backups, 1), (Ids{"a", "c"}));
  // The last good backup stays whatever the count says; a running or failed one is never pruned.
  EXPECT_EQ(backupsToPrune(backups, 0), (Ids{"a", "c"}));
  // The running x does not count as a good backup, so y is the last one and stays even with a
  // count of 0.
  EXPECT_EQ(backupsToPrune({backup("x", "running", 0), backup("y", "completed", 5)}, 0), Ids{});
}

}  // namespace
}  // namespace vexa::sandbox
