#pragma once

// Durations as people write them in settings: whole numbers with a unit, one or more terms added up ("30s",
// "2m", "1m30s", "1500ms", "1h"). A bare "0" is the one value allowed without a unit.

#include <chrono>
#include <optional>
#include <string_view>

namespace vexa::text {

// The duration, or nullopt when the text is not one (empty, a unit missing or unknown, a sign, a fraction,
// or too large to count in milliseconds).
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace vexa::text
