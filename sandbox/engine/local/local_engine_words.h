#pragma once

// Names and phrases that the local engine's files share.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::sandbox::local {

inline constexpr std::string_view kSuperuser = "corvan";
inline constexpr int kMaxStandbys = 16;
inline constexpr int kMaxNodes = 17;  // a primary and the most standbys the engine runs
// How long a change waits for the primary to answer before it is refused.
inline constexpr auto kPrimaryProbe = std::chrono::seconds(3);

inline std::string notFound(const std::string& name, const std::string& namespaceName) {
  return "cluster " + name + " not found in namespace " + namespaceName;
}

inline std::string count(std::int64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

inline std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

inline std::string nodeName(int index) { return "node" + std::to_string(index); }

}  // namespace vexa::sandbox::local
