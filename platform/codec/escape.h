#pragma once

// The backslash escapes that JSON strings and double-quoted YAML scalars share.

#include <string_view>

namespace vexa::codec {

// The short escape of a quote, a backslash, a line feed, a carriage return or a tab; empty for any other
// byte.
constexpr std::string_view shortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace vexa::codec
