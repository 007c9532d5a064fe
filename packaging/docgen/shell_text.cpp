/*
 * Escapes text character by character for POSIX shells, fish and roff, and joins word lists with a
 * separator.
 */
#include "packaging/docgen/shell_text.h"

namespace vexa::docgen {

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string fishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string roffText(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // \& prints nothing but keeps roff from reading the line as a request: ".x" becomes "\&.x".
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    out += c == '\\' ? std::string("\\e") : std::string(1, c);
  }
  return out;
}

std::string roffWord(std::string_view word) {
  std::string out;
  // The hyphens come second, because roffText would turn the backslash of "\-" into "\e".
  // "dry-run" becomes "dry\-run".
  for (char c : roffText(word)) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

}  // namespace vexa::docgen
