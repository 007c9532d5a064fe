/*
 * Wraps text in single quotes for two syntaxes that escape differently.
 */
#include "sandbox/pg/sql_text.h"

namespace vexa::sandbox {

std::string configValue(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string conninfoValue(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Unescaped, a trailing backslash would swallow the closing quote.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace vexa::sandbox
