/*
 * Makes text fit for one log line by turning control characters and undecodable bytes into visible
 * hex escapes while valid printable UTF-8 passes through, with one shared loop behind both public
 * functions.
 */
#include "sandbox/text/log_text.h"

#include <cstdio>
#include <optional>

#include "platform/text/quote.h"

namespace vexa::sandbox {
namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, format, value);
  out += escaped;
}

// `quoted`: inside double quotes, where a quote or a backslash of the text is escaped as well.
std::string escaped(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    // Without the cast, a signed char of 0x80 or more would be negative and pass the ASCII test.
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (quoted && (c == '"' || c == '\\')) {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        appendHex(out, "\\x%02x", c);
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    const std::optional<text::Decoded> decoded = text::decodeUtf8(text);
    if (!decoded) {
      // Dropping just one byte lets decoding resume at the next, so a stray 0xff costs only
      // itself.
      appendHex(out, "\\x%02x", c);
      text.remove_prefix(1);
    } else if (decoded->codePoint <= 0x9f) {
      appendHex(out, "\\u%04x", static_cast<unsigned>(decoded->codePoint));
      text.remove_prefix(decoded->length);
    } else {
      out += text.substr(0, decoded->length);
      text.remove_prefix(decoded->length);
    }
  }
  return out;
}

}  // namespace

std::string quotedForLog(std::string_view text) { return "\"" + escaped(text, true) + "\""; }

std::string escapedForLog(std::string_view line) { return escaped(line, false); }

}  // namespace vexa::sandbox
