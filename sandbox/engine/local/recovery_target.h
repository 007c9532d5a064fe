#pragma once

// The moment a point-in-time restore replays to, read from what an administrator types: RFC 3339
// ("2026-12-16T21:30:05Z", "2026-12-16T22:30:05.25+01:00") or PostgreSQL's own form ("2026-12-16
// 21:30:05+00", "2026-12-16 21:30:05"). A time without an offset is the machine's local time, as the servers
// read it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::sandbox {

using Microseconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The moment, or nullopt with the reason in `reason`.
std::optional<Microseconds> parseRecoveryTarget(std::string_view text, std::string& reason);

// The moment as recovery_target_time takes it, in UTC: "2026-12-16 21:30:05.250000+00".
std::string formatRecoveryTarget(Microseconds moment);

}  // namespace vexa::sandbox
