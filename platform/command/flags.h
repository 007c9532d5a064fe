#pragma once

// Typed flags bound to option variables, and the parser for one command's words.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::command {

enum class FlagKind { String, Int, Bool };

// What shell completion offers for a flag's value: any text, a file name, or one of fixed words.
enum class ValueHint { Text, File, Choice };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: the flag has only its long name
  FlagKind kind = FlagKind::String;
  std::string defaultText;  // the default as help shows it: krel, 2, false
  std::string usage;
  std::variant<std::string*, std::int64_t*, bool*> target;
  ValueHint hint = ValueHint::Text;
  std::vector<std::string> choices = {};  // the fixed words of a Choice flag

  // Parses and stores a value; on failure returns the parser's reason and leaves the target unchanged.
  std::optional<std::string> set(std::string_view value) const;
  bool defaultIsZero() const;
};

class FlagSet {
 public:
  // The option variable receives its default now and keeps it until the parser assigns a value.
  void addString(std::string name, char shorthand, std::string* target, std::string defaultValue,
                 std::string usage);
  void addInt(std::string name, char shorthand, std::int64_t* target, std::int64_t defaultValue,
              std::string usage);
  void addBool(std::string name, char shorthand, bool* target, bool defaultValue, std::string usage);

  // Completion hints; they change nothing in parsing or help.
  void markFilename(std::string_view name);
  void markChoices(std::string_view name, std::vector<std::string> words);

  const Flag* find(std::string_view name) const;
  const Flag* findShorthand(char shorthand) const;
  bool empty() const { return flags_.empty(); }
  // In order of long name, byte by byte.
  std::vector<const Flag*> sorted() const;

 private:
  void add(Flag flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The flags one command accepts: its own, then those inherited from its ancestors.
class FlagView {
 public:
  explicit FlagView(std::vector<const FlagSet*> sets) : sets_(std::move(sets)) {}
  const Flag* find(std::string_view name) const;
  const Flag* findShorthand(char shorthand) const;

 private:
  std::vector<const FlagSet*> sets_;
};

// Parses the words into the bound option variables and returns the words that are not flags, in order;
// on a syntax or value error returns the error text.
struct ParseResult {
  std::vector<std::string> arguments;
  std::optional<std::string> error;
};
ParseResult parseFlags(const FlagView& flags, const std::vector<std::string>& words);

// Value parsers shared with the tests: boolean and 64-bit integer words as the flags accept them.
std::optional<bool> parseBool(std::string_view word);
// Decimal, 0x/0X hexadecimal or leading-0 octal with an optional sign; the reason text on failure.
std::variant<std::int64_t, std::string> parseInt64(std::string_view word);

}  // namespace vexa::command
