#pragma once

// Quoting and escaping for the generated shell and roff texts.

#include <string>
#include <string_view>
#include <vector>

namespace vexa::docgen {

// 'text' for a POSIX shell (bash, zsh): a single quote inside becomes '\''.
std::string shellQuote(std::string_view text);
// 'text' for fish, where a backslash and a single quote inside are escaped with a backslash.
std::string fishQuote(std::string_view text);
// Text set in roff: backslashes written as \e, a line that would start with a control character guarded.
std::string roffText(std::string_view text);
// An option or command word in roff, with its hyphens as minus signs so that it can be searched and copied.
std::string roffWord(std::string_view word);

std::string join(const std::vector<std::string>& words, std::string_view separator);

}  // namespace vexa::docgen
