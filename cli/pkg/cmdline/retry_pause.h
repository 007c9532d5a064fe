#pragma once

// The pause between two attempts of a retry loop. On a terminal it counts down on standard error, so that a
// long wait does not look like a hang; the status line is erased before the pause ends, so nothing printed
// afterwards lands on it. Elsewhere (a file, a pipe) it is one silent sleep.

#include <chrono>

#include "platform/system/environment.h"

namespace vexa::cmdline {

// attempt is the number of the attempt that just failed, out of attempts.
void pauseAfterAttempt(system::Environment& environment, std::chrono::seconds pause, int attempt,
                       int attempts);

}  // namespace vexa::cmdline
