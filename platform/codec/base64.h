#pragma once

// Standard base64 (alphabet with + and /, = fill required), as JSON carries byte strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::codec {

std::string encodeBase64(const std::vector<std::uint8_t>& bytes);

// Line feeds and carriage returns are ignored; anything else outside the alphabet, a missing or misplaced
// fill, or a cut-off group is an error, reported as the offset of the offending character in the input.
struct Base64Error {
  std::size_t offset;
};
std::variant<std::vector<std::uint8_t>, Base64Error> decodeBase64(std::string_view text);

}  // namespace vexa::codec
