#pragma once

// How a run of vexactl ends: every exit status it returns, each with the situations that end in it.

namespace vexa::cmdline {

// The command ran to its end, or help was shown.
inline constexpr int kExitOk = 0;

// The run could not do what was asked: a mistyped command or flag, arguments a command rejects, a settings
// file or manifest that cannot be read or is not valid, an invalid VEXACTL_REQUEST_TIMEOUT, running out of
// memory.
inline constexpr int kExitRunFailed = 1;

// A call to the apiserver failed or its answer was a refusal, or the certificates or key for the calls are
// missing or unusable.
inline constexpr int kExitApiserverFailed = 2;

// A value the request needs is missing or does not fit: the apiserver URL, the namespace, the image or its
// tag, the standbys that HA mode needs, a standby count beyond 32 bits.
inline constexpr int kExitMissingValue = 255;

}  // namespace vexa::cmdline
