#include "platform/text/duration.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace vexa::text {
namespace {

// Milliseconds per unit; "ms" is tried before "m".
std::optional<std::int64_t> unitLength(std::string_view& rest) {
  struct Unit {
    std::string_view name;
    std::int64_t milliseconds;
  };
  static constexpr Unit kUnits[] = {{"ms", 1}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}};
  for (const Unit& unit : kUnits) {
    if (rest.starts_with(unit.name)) {
      rest.remove_prefix(unit.name.size());
      return unit.milliseconds;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  if (text == "0") return std::chrono::milliseconds{0};
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.front() < '0' || rest.front() > '9') return std::nullopt;
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
    if (error != std::errc{}) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    const std::optional<std::int64_t> unit = unitLength(rest);
    if (!unit || count > kMax / *unit) return std::nullopt;
    const std::int64_t term = count * *unit;
    if (term > kMax - total) return std::nullopt;
    total += term;
  }
  return std::chrono::milliseconds{total};
}

}  // namespace vexa::text
