#pragma once

// Quoting of words inside error texts: double-quoted string literals, single-quoted characters and
// backquoted word lists, with the usual escapes for what cannot be shown as it is.

#include <string>
#include <string_view>
#include <vector>

namespace vexa::command {

// "word" with \", \\, \n, \t, ... and \x.. / \u.... escapes.
std::string quoteWord(std::string_view word);
// 'c' for one byte taken as a character.
std::string quoteCharacter(unsigned char character);
// [`a` `b`]: each word in backquotes when it can be shown so, else double-quoted.
std::string quoteWordList(const std::vector<std::string>& words);

}  // namespace vexa::command
