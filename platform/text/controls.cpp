#include "platform/text/controls.h"

#include <cstdio>

namespace vexa::text {

std::string escapeControls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  char escape[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A line feed stays: an answer line may hold several lines on purpose, and a line feed only moves on.
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      shown += escape;
      ++i;
    } else {
      shown += text[i];
    }
  }
  return shown;
}

}  // namespace vexa::text
