// The retry loop, and the pause between its attempts: a countdown on a terminal, one silent sleep elsewhere.

#include "cli/pkg/cmdline/retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/platform/system/fake_environment.h"

namespace vexa::cmdline {
namespace {

using std::chrono::seconds;

// The fake is not set up as a terminal, so the whole minute must arrive as one pause and not as
// sixty of a second.
TEST(RetryPause, OnAPipeOneSilentSleep) {
  system::FakeEnvironment fake;
  system::Environment environment = fake.environment();
  pauseAfterAttempt(environment, seconds(60), 2, 10);
  EXPECT_EQ(fake.sleeper.pauses, std::vector<seconds>{seconds(60)});
  EXPECT_EQ(fake.err.str(), "");
  EXPECT_EQ(fake.out.str(), "");
}

// Attempt 2 has just failed, so the line announces attempt 3. Three seconds give three one-second
// sleeps, with the text written before each of them.
TEST(RetryPause, OnATerminalCountsDownEachSecondAndErasesItsLine) {
  system::FakeEnvironment fake;
  fake.errIsTerminal = true;
  system::Environment environment = fake.environment();
  // What standard error holds when each one-second sleep begins.
  std::vector<std::string> shownAtEachSleep;
  fake.sleeper.onPause = [&](std::size_t) { shownAtEachSleep.push_back(fake.err.str()); };

  pauseAfterAttempt(environment, seconds(3), 2, 10);
  EXPECT_EQ(fake.sleeper.pauses, std::vector<seconds>(3, seconds(1)));
  const std::string line = "next attempt 3 of 10 in ";
  EXPECT_EQ(shownAtEachSleep, (std::vector<std::string>{
                                  "\r" + line + "3 s",
                                  "\r" + line + "3 s\r" + line + "2 s",
                                  "\r" + line + "3 s\r" + line + "2 s\r" + line + "1 s",
                              }));
  // The blanks cover the prefix and the three characters of "1 s"; the last carriage return leaves
  // the cursor at the start of the empty line.
  EXPECT_EQ(fake.err.str(), shownAtEachSleep.back() + "\r" + std::string(line.size() + 3, ' ') + "\r");
  EXPECT_EQ(fake.out.str(), "");
}

// Attempt 10 of 10 has no successor, which selects the giving-up text.
TEST(RetryPause, AShorterLineCoversTheLongerOneAndTheLastPauseSaysSo) {
  system::FakeEnvironment fake;
  fake.errIsTerminal = true;
  system::Environment environment = fake.environment();
  pauseAfterAttempt(environment, seconds(10), 10, 10);
  const std::string line = "no attempt left, giving up in ";
  const std::string err = fake.err.str();
  // "10 s" is one character longer than "9 s", so the 9 is followed by one blank that covers the
  // leftover. The 8 needs none, because the width remembered is that of the text without its
  // padding.
  EXPECT_TRUE(err.starts_with("\r" + line + "10 s\r" + line + "9 s \r" + line + "8 s\r")) << err;
  EXPECT_TRUE(err.ends_with("\r" + line + "1 s\r" + std::string(line.size() + 3, ' ') + "\r")) << err;
  EXPECT_EQ(fake.sleeper.pauses, std::vector<seconds>(10, seconds(1)));
}

// The loop stops at the first attempt without an error and keeps that result; when none answers, the last
// result comes back with the giving-up error, after a pause for every attempt.
TEST(RetryLoop, StopsAtTheFirstAnswerOrGivesUpAfterTheLastPause) {
  struct Case {
    int answeredAt;  // 0: never
    int calls;
    std::size_t pauses;
    std::optional<std::string> error;
    std::string code;
  };
  // An answer at attempt 4 means three failures and three pauses, since a success returns before
  // pausing. With no answer, all five attempts are followed by a pause, and the result is the
  // fifth one with its error replaced.
  const Case cases[] = {
      {1, 1, 0, std::nullopt, "answer 1"},
      {4, 4, 3, std::nullopt, "answer 4"},
      {0, 5, 5, "gave up", "answer 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answeredAt);
    system::FakeEnvironment fake;
    system::Environment environment = fake.environment();
    int calls = 0;
    const apiserver::CallResult result =
        retryCall(environment, {.attempts = 5, .pause = seconds(60), .givingUp = "gave up"}, [&] {
          ++calls;
          apiserver::CallResult attempt;
          // The code is set on lost attempts too, so that it shows which attempt's result came
          // back.
          attempt.response.Status.Code = "answer " + std::to_string(calls);
          // Counting starts at 1, so an answeredAt of 0 never matches and every attempt is lost.
          if (calls != c.answeredAt) attempt.error = "lost";
          return attempt;
        });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(fake.sleeper.pauses, std::vector<seconds>(c.pauses, seconds(60)));
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.response.Status.Code, c.code);
  }
}

}  // namespace
}  // namespace vexa::cmdline
