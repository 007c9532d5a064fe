#pragma once

// Quoting of words inside error texts: double-quoted string literals, single-quoted characters and
// backquoted word lists, with the usual escapes for what cannot be shown as it is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::text {

struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// Decodes the UTF-8 sequence at the start of text; nullopt when its first byte does not begin a valid,
// shortest-form sequence (surrogates and values past U+10FFFF included).
std::optional<Decoded> decodeUtf8(std::string_view text);

// Characters as a terminal shows them: one per code point, one per byte that is not valid UTF-8.
std::size_t codePointCount(std::string_view text);

// "word" with \", \\, \n, \t, ... and \x.. / \u.... escapes.
std::string quoteWord(std::string_view word);
// 'c' for one byte taken as a character.
std::string quoteCharacter(unsigned char character);
// [`a` `b`]: each word in backquotes when it can be shown so, else double-quoted.
std::string quoteWordList(const std::vector<std::string>& words);

}  // namespace vexa::text
