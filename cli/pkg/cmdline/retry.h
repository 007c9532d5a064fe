#pragma once

// The retry loop for calls whose answer was lost: a fixed number of attempts with a pause after each failed
// one. On a terminal the pause counts down on standard error, so that a long wait does not look like a hang;
// the status line is erased before the pause ends, so nothing printed afterwards lands on it. Elsewhere (a
// file, a pipe) it is one silent sleep.

#include <chrono>
#include <functional>
#include <string>

#include "cli/pkg/apiserver/common.h"
#include "platform/system/environment.h"

namespace vexa::cmdline {

struct RetryPlan {
  int attempts = 0;
  std::chrono::seconds pause{};
  // The error of the result when no attempt got an answer.
  std::string givingUp;
};

// Makes up to plan.attempts calls and returns the first result without an error. A pause follows every failed
// attempt, the last one too; when all failed, the last result comes back with plan.givingUp as its error.
apiserver::CallResult retryCall(system::Environment& environment, const RetryPlan& plan,
                                const std::function<apiserver::CallResult()>& attempt);

// attempt is the number of the attempt that just failed, out of attempts.
void pauseAfterAttempt(system::Environment& environment, std::chrono::seconds pause, int attempt,
                       int attempts);

}  // namespace vexa::cmdline
