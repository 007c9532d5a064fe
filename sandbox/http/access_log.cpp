#include "sandbox/http/access_log.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/text/quote.h"

namespace vexa::sandbox {
namespace {

// "2026-12-16T10:00:00.123Z"
std::string timestamp(std::chrono::system_clock::time_point at) {
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(at);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(milliseconds.time_since_epoch().count() % 1000));
  return text;
}

}  // namespace

std::string quotedForLog(std::string_view text) {
  std::string out = "\"";
  char escaped[8];
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    // C1 controls (U+0080-U+009F) act on terminals as ESC sequences do; bytes that are not UTF-8 could be
    // taken as them (a lone 0x9b is CSI), so both are escaped.
    const std::optional<text::Decoded> decoded = text::decodeUtf8(text);
    if (!decoded) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
      text.remove_prefix(1);
    } else if (decoded->codePoint <= 0x9f) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(decoded->codePoint));
      out += escaped;
      text.remove_prefix(decoded->length);
    } else {
      out += text.substr(0, decoded->length);
      text.remove_prefix(decoded->length);
    }
  }
  return out + "\"";
}

void AccessLog::write(std::string_view subject, std::string_view method, std::string_view target,
                      std::string_view outcome, std::chrono::steady_clock::time_point began,
                      std::string_view cluster) const {
  if (!sink_) return;
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1fms", took.count());
  std::string line = timestamp(now_()) + " client=" + quotedForLog(subject.empty() ? "-" : subject) + " " +
                     (method.empty() ? "-" : std::string(method)) + " " +
                     quotedForLog(target.empty() ? "-" : target) + " " + std::string(outcome) + " " +
                     duration;
  if (!cluster.empty()) line += " cluster=" + quotedForLog(cluster);
  sink_(line);
}

}  // namespace vexa::sandbox
