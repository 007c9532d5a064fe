/*
 * Converts bytes to base64 text and back, using one alphabet for both directions. The encoder
 * indexes it with six-bit values, and the decoder uses the inverse table computed from it at
 * compile time. Three bytes correspond to four characters; the decoder collects one such group at
 * a time and returns at the first character that breaks the rules.
 */
#include "platform/codec/base64.h"

#include <array>

namespace vexa::codec {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks characters outside the alphabet. '=' is among them, so the decoder must handle it
// before the lookup.
constexpr std::array<std::int8_t, 256> decodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string encodeBase64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47, or "Zm9v".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "f" gives 0x660000, so 25 and 32, or "Zg", and then two
    // fills.
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::variant<std::vector<std::uint8_t>, Base64Error> decodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;   // characters of the current group seen
  int padding = 0;  // '=' seen in the current group
  std::size_t groupStart = 0;
  bool finished = false;  // a padded group ended the data
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    // Line breaks were skipped above, so they may still follow a padded group.
    if (finished) return Base64Error{i};
    if (filled == 0) groupStart = i;
    if (c == '=') {
      // A fill may only stand in the third or fourth place, and after a fill in the third only another.
      if (filled < 2) return Base64Error{i};
      ++padding;
      ++filled;
    } else {
      const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
      if (value < 0 || padding > 0) return Base64Error{i};
      group = (group << 6) | static_cast<std::uint32_t>(value);
      ++filled;
    }
    if (filled == 4) {
      // Fills add no bits, so the shift moves the data to the top: "Zg==" collects 0x660, becomes
      // 0x660000 and yields the single byte 0x66.
      group <<= 6 * padding;
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
      if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
      finished = padding > 0;
      group = 0;
      filled = 0;
      padding = 0;
    }
  }
  // A group cut off after a fill is reported at the end of the text, one without a fill at its
  // first character.
  if (filled != 0) return Base64Error{padding > 0 ? text.size() : groupStart};
  return out;
}

}  // namespace vexa::codec
