#include "platform/text/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::text {
namespace {

using std::chrono::milliseconds;

TEST(Duration, TermsWithUnitsAddUp) {
  const std::pair<std::string, long long> cases[] = {
      {"0", 0},          {"0s", 0},         {"30s", 30'000},   {"2m", 120'000},
      {"1m30s", 90'000}, {"1500ms", 1'500}, {"1h", 3'600'000}, {"1h2m3s4ms", 3'723'004},
      {"90s", 90'000},   {"007s", 7'000},   {"1s1s", 2'000},   {"9223372036854775807ms", 9223372036854775807},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDuration(text), milliseconds{expected});
  }
}

TEST(Duration, AnythingElseIsRejected) {
  const std::string cases[] = {"",
                               "30",
                               "00",
                               "1500",
                               "s",
                               "-1s",
                               "+1s",
                               "1.5s",
                               " 1s",
                               "1s ",
                               "1 s",
                               "1S",
                               "1sec",
                               "1d",
                               "m30",
                               "1m30",
                               "1us",
                               "abc",
                               "9223372036854775808ms",
                               "9223372036854776s"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDuration(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vexa::text
