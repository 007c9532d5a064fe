#include "platform/text/controls.h"

#include <cstdio>

#include "platform/text/quote.h"

namespace vexa::text {

namespace {

std::string escape(std::string_view text, bool oneLine) {
  std::string shown;
  shown.reserve(text.size());
  char escape[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // In an answer a line feed stays: it may hold several lines on purpose, and a line feed only moves on.
    if ((byte < 0x20 && byte != '\t' && (byte != '\n' || oneLine)) || byte == 0x7f ||
        (oneLine && byte >= 0x80 && byte <= 0x9f)) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      shown += escape;
      ++i;
    } else {
      shown += text[i];
      // The rest of a valid sequence goes as it is: its continuation bytes are no controls.
      if (oneLine && byte >= 0xc0) {
        if (const auto decoded = decodeUtf8(text.substr(i))) {
          shown.append(text.substr(i + 1, decoded->length - 1));
          i += decoded->length - 1;
        }
      }
    }
  }
  return shown;
}

}  // namespace

std::string escapeControls(std::string_view text) { return escape(text, false); }

std::string escapeLineControls(std::string_view text) { return escape(text, true); }

}  // namespace vexa::text
