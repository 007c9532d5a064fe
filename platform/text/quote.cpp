#include "platform/text/quote.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace vexa::text {
namespace {

// Characters shown as they are: printable ASCII and the non-ASCII characters that are neither controls,
// spaces other than the blank, nor invisible format characters.
bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c <= 0xA0 || c == 0xAD || c == 0x1680 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF) {
    return false;
  }
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return false;
  return !(c >= 0xE000 && c <= 0xF8FF) && c < 0xF0000;
}

std::string hexEscape(const char* format, std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(value));
  return buffer;
}

void appendEscaped(std::string& out, char32_t c, std::string_view raw, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (isPrintable(c)) {
    out += raw;
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += hexEscape("\\x%02x", c);
  } else if (c < 0x10000) {
    out += hexEscape("\\u%04x", c);
  } else {
    out += hexEscape("\\U%08x", c);
  }
}

bool canBackquote(std::string_view word) {
  while (!word.empty()) {
    const auto decoded = decodeUtf8(word);
    if (!decoded) return false;
    const char32_t c = decoded->codePoint;
    if (c == '`' || c == 0xFEFF || (c < 0x20 && c != '\t') || c == 0x7F) return false;
    word.remove_prefix(decoded->length);
  }
  return true;
}

}  // namespace

std::optional<Decoded> decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{codePoint, length};
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto decoded = decodeUtf8(text);
    text.remove_prefix(decoded ? decoded->length : 1);
    ++count;
  }
  return count;
}

std::string quoteWord(std::string_view word) {
  std::string out = "\"";
  while (!word.empty()) {
    if (const auto decoded = decodeUtf8(word)) {
      appendEscaped(out, decoded->codePoint, word.substr(0, decoded->length), '"');
      word.remove_prefix(decoded->length);
    } else {
      out += hexEscape("\\x%02x", static_cast<unsigned char>(word.front()));
      word.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::string quoteCharacter(unsigned char character) {
  // A byte is taken as the character with that number, as a Latin-1 reading would.
  const char32_t c = character;
  std::string raw;
  if (c < 0x80) {
    raw = static_cast<char>(c);
  } else {
    raw += static_cast<char>(0xC0 | (c >> 6));
    raw += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string out = "'";
  appendEscaped(out, c, raw, '\'');
  out += '\'';
  return out;
}

std::string quoteWordList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += canBackquote(words[i]) ? "`" + words[i] + "`" : quoteWord(words[i]);
  }
  out += ']';
  return out;
}

}  // namespace vexa::text
