#include "cli/pkg/cmdline/retry.h"

#include <string>

namespace vexa::cmdline {
namespace {

std::string statusLine(long long secondsLeft, int attempt, int attempts) {
  const std::string left = " in " + std::to_string(secondsLeft) + " s";
  if (attempt < attempts) {
    return "next attempt " + std::to_string(attempt + 1) + " of " + std::to_string(attempts) + left;
  }
  return "no attempt left, giving up" + left;
}

}  // namespace

apiserver::CallResult retryCall(system::Environment& environment, const RetryPlan& plan,
                                const std::function<apiserver::CallResult()>& attempt) {
  apiserver::CallResult result;
  for (int number = 1; number <= plan.attempts; ++number) {
    result = attempt();
    if (!result.error) return result;
    pauseAfterAttempt(environment, plan.pause, number, plan.attempts);
  }
  result.error = plan.givingUp;
  return result;
}

void pauseAfterAttempt(system::Environment& environment, std::chrono::seconds pause, int attempt,
                       int attempts) {
  if (!environment.errIsTerminal || !environment.errIsTerminal()) {
    environment.sleeper.sleepFor(pause);
    return;
  }
  // Overwritten in place with a carriage return and blanks rather than control sequences, so that it works on
  // every terminal, a dumb one included.
  std::ostream& err = environment.err;
  environment.out.flush();  // what was printed before stays above the status line, not on it
  std::size_t shown = 0;
  for (long long left = pause.count(); left > 0; --left) {
    std::string line = statusLine(left, attempt, attempts);
    const std::size_t width = line.size();
    if (width < shown) line.append(shown - width, ' ');
    err << '\r' << line << std::flush;
    shown = width;
    environment.sleeper.sleepFor(std::chrono::seconds{1});
  }
  if (shown > 0) err << '\r' << std::string(shown, ' ') << '\r' << std::flush;
}

}  // namespace vexa::cmdline
