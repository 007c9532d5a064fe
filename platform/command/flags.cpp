/*
 * Turns command-line words into values stored straight in the caller's variables. A FlagSet owns
 * the flags and writes each default when the flag is added; a FlagView searches several sets in
 * order. parseFlags walks the words with one shared index, hands each flag word to parseLong or
 * parseShort, which may advance that index to consume a value, and collects the rest as arguments.
 * Both store through Flag::set, which relies on parseInt64 and parseBool. Flags keep raw pointers
 * to their targets, so those variables must outlive parsing.
 */
#include "platform/command/flags.h"

#include <algorithm>
#include <limits>

#include "platform/text/quote.h"

namespace vexa::command {
namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the type held in the variant.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string invalidSyntax(std::string_view word) {
  return "parsing " + text::quoteWord(word) + ": invalid syntax";
}

std::string flagDisplayName(const Flag& flag) {
  return flag.shorthand != 0 ? std::string("-") + flag.shorthand + ", --" + flag.name : "--" + flag.name;
}

}  // namespace

// Only these exact spellings count: "True" is accepted, while "tRUE" and the empty word give
// nullopt.
std::optional<bool> parseBool(std::string_view word) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

// Strips the sign, then the base prefix, then accumulates digits against a limit that depends on
// the sign. For "-0x10" the magnitude is 1 * 16 + 0 = 16 and the result is -16.
std::variant<std::int64_t, std::string> parseInt64(std::string_view word) {
  std::string_view digits = word;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  unsigned base = 10;
  // The size test keeps a lone "0" decimal; without it the octal branch would strip the zero and
  // leave nothing to parse. A bare "0x" does end up empty and is rejected below.
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return invalidSyntax(word);

  // Accumulate the magnitude unsigned so that the most negative value fits.
  constexpr std::uint64_t positiveLimit = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further than the positive one.
  const std::uint64_t limit = negative ? positiveLimit + 1 : positiveLimit;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return invalidSyntax(word);
    }
    // Letters pass the character test in any base, so this check is what rejects "08" in octal and
    // "1f" without a 0x prefix.
    if (digit >= base) return invalidSyntax(word);
    // Dividing the limit tests magnitude * base + digit > limit without computing a product that
    // could wrap. For 9223372036854775808 the last step compares 922337203685477580 with (limit -
    // 8) / 10, which is 922337203685477579 for a positive word and so overflows, but
    // 922337203685477580 for a negative one, which fits.
    if (overflow || magnitude > (limit - digit) / base) {
      overflow = true;  // keep going: a bad digit later still makes it a syntax error
      continue;
    }
    magnitude = magnitude * base + digit;
  }
  if (overflow) return "parsing " + text::quoteWord(word) + ": value out of range";
  // The lowest value is returned directly because its magnitude does not fit in int64_t and could
  // not be converted and then negated.
  if (negative)
    return magnitude == positiveLimit + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> Flag::set(std::string_view value) const {
  // The type held in target selects the parser, not kind, so the two must agree; the typed add
  // methods set them together.
  std::optional<std::string> reason =
      std::visit(Overloaded{
                     [&](std::string* text) -> std::optional<std::string> {
                       *text = std::string(value);
                       return std::nullopt;
                     },
                     [&](std::int64_t* integer) -> std::optional<std::string> {
                       auto parsed = parseInt64(value);
                       if (auto* number = std::get_if<std::int64_t>(&parsed)) {
                         *integer = *number;
                         return std::nullopt;
                       }
                       return std::get<std::string>(parsed);
                     },
                     [&](bool* flag) -> std::optional<std::string> {
                       if (auto parsed = parseBool(value)) {
                         *flag = *parsed;
                         return std::nullopt;
                       }
                       return invalidSyntax(value);
                     },
                 },
                 target);
  if (!reason) return std::nullopt;
  return "invalid argument " + text::quoteWord(value) + " for " + text::quoteWord(flagDisplayName(*this)) +
         " flag: " + *reason;
}

// Compares text, so it depends on how the add methods spell defaults: std::to_string gives "0" and
// booleans are written out as "false".
bool Flag::defaultIsZero() const {
  switch (kind) {
    case FlagKind::String:
      return defaultText.empty();
    case FlagKind::Int:
      return defaultText == "0";
    case FlagKind::Bool:
      return defaultText == "false";
  }
  return true;
}

// Each flag is allocated separately, so pointers handed out by find and sorted stay valid when the
// vector grows. Duplicate names are not rejected; lookups return the flag added first.
void FlagSet::add(Flag flag) { flags_.push_back(std::make_unique<Flag>(std::move(flag))); }

void FlagSet::addString(std::string name, char shorthand, std::string* target, std::string defaultValue,
                        std::string usage) {
  *target = defaultValue;
  add({std::move(name), shorthand, FlagKind::String, std::move(defaultValue), std::move(usage), target});
}

void FlagSet::addInt(std::string name, char shorthand, std::int64_t* target, std::int64_t defaultValue,
                     std::string usage) {
  *target = defaultValue;
  add({std::move(name), shorthand, FlagKind::Int, std::to_string(defaultValue), std::move(usage), target});
}

void FlagSet::addBool(std::string name, char shorthand, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  add({std::move(name), shorthand, FlagKind::Bool, defaultValue ? "true" : "false", std::move(usage),
       target});
}

void FlagSet::markFilename(std::string_view name) {
  for (const auto& flag : flags_) {
    if (flag->name == name) flag->hint = ValueHint::File;
  }
}

void FlagSet::markChoices(std::string_view name, std::vector<std::string> words) {
  for (const auto& flag : flags_) {
    if (flag->name == name) {
      flag->hint = ValueHint::Choice;
      // Copied rather than moved, because the loop goes on and may meet the same name again.
      flag->choices = words;
    }
  }
}

const Flag* FlagSet::find(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

const Flag* FlagSet::findShorthand(char shorthand) const {
  // Zero marks a flag without a letter, so searching for it would otherwise return the first such
  // flag.
  if (shorthand == 0) return nullptr;
  for (const auto& flag : flags_) {
    if (flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

std::vector<const Flag*> FlagSet::sorted() const {
  std::vector<const Flag*> result;
  for (const auto& flag : flags_) result.push_back(flag.get());
  std::ranges::sort(result, {}, &Flag::name);
  return result;
}

// The order of the sets is the precedence: a name found in an earlier set hides the same name in
// later ones.
const Flag* FlagView::find(std::string_view name) const {
  for (const FlagSet* set : sets_) {
    if (const Flag* flag = set->find(name)) return flag;
  }
  return nullptr;
}

const Flag* FlagView::findShorthand(char shorthand) const {
  for (const FlagSet* set : sets_) {
    if (const Flag* flag = set->findShorthand(shorthand)) return flag;
  }
  return nullptr;
}

namespace {

// Parses one word of long form ("--name", "--name=value"); may take the next word as the value.
std::optional<std::string> parseLong(const FlagView& flags, const std::string& word,
                                     const std::vector<std::string>& words, std::size_t& next) {
  const std::string_view body = std::string_view(word).substr(2);
  if (body.empty() || body.front() == '-' || body.front() == '=') return "bad flag syntax: " + word;
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  const Flag* flag = flags.find(name);
  if (flag == nullptr) return "unknown flag: --" + std::string(name);

  // The split is at the first equals sign, so "--name=a=b" stores "a=b" and "--name=" stores an
  // empty value. This form comes first because booleans accept it too.
  if (equals != std::string_view::npos) return flag->set(body.substr(equals + 1));
  if (flag->kind == FlagKind::Bool) return flag->set("true");
  // The next word is taken whatever it looks like, even "--" or another flag; advancing next keeps
  // parseFlags from reading it again.
  if (next < words.size()) return flag->set(words[next++]);
  return "flag needs an argument: " + word;
}

// Parses one word of one-letter form ("-x", "-xvalue", "-x=value", "-abc"); may take the next word.
std::optional<std::string> parseShort(const FlagView& flags, const std::string& word,
                                      const std::vector<std::string>& words, std::size_t& next) {
  // Each round handles one letter: a boolean lets the loop go on, while a flag with a value uses
  // up the rest. With boolean r and g and string m, "-rgmv" sets r and g, then stores "v" in m.
  std::string_view letters = std::string_view(word).substr(1);
  while (!letters.empty()) {
    const char letter = letters.front();
    const Flag* flag = flags.findShorthand(letter);
    if (flag == nullptr) {
      return "unknown shorthand flag: " + text::quoteCharacter(static_cast<unsigned char>(letter)) + " in -" +
             std::string(letters);
    }
    const std::string_view rest = letters.substr(1);
    // This must precede the boolean case, or "-r=false" would set r and then look up '=' as a
    // letter.
    if (!rest.empty() && rest.front() == '=') return flag->set(rest.substr(1));
    if (flag->kind == FlagKind::Bool) {
      if (auto error = flag->set("true")) return error;
      letters = rest;
      continue;
    }
    if (!rest.empty()) return flag->set(rest);
    if (next < words.size()) return flag->set(words[next++]);
    return "flag needs an argument: " + text::quoteCharacter(static_cast<unsigned char>(letter)) + " in -" +
           std::string(letters);
  }
  return std::nullopt;
}

}  // namespace

ParseResult parseFlags(const FlagView& flags, const std::vector<std::string>& words) {
  ParseResult result;
  std::size_t next = 0;
  while (next < words.size()) {
    const std::string& word = words[next++];
    // The empty word and a lone "-" are ordinary arguments; the length test also makes reading
    // word[1] below valid.
    if (word.size() < 2 || word.front() != '-') {
      result.arguments.push_back(word);
      continue;
    }
    if (word == "--") {
      // Here next already points past the "--", so the marker itself is dropped and everything
      // after it is kept unparsed.
      result.arguments.insert(result.arguments.end(), words.begin() + static_cast<std::ptrdiff_t>(next),
                              words.end());
      break;
    }
    result.error =
        word[1] == '-' ? parseLong(flags, word, words, next) : parseShort(flags, word, words, next);
    // Parsing stops at the first error, but values stored by earlier words stay in their
    // variables.
    if (result.error) break;
  }
  return result;
}

}  // namespace vexa::command
