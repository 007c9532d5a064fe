#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/codec/bind.h"
#include "platform/codec/json.h"
#include "platform/text/quote.h"

namespace vexa::codec {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kSpace = " \t\r\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a \uXXXX escape at body[at], or -1.
int escapedUnit(std::string_view body, std::size_t at) {
  if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hexValue(static_cast<unsigned char>(body[k]));
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Bytes that are not UTF-8 and escapes of a lone surrogate read as U+FFFD rather than failing the whole body.
// The parser rejects both, so they are replaced before it runs. A step covers the bytes at body[at] that
// belong together: `replace` says whether they must become U+FFFD.
struct RepairStep {
  std::size_t length;
  bool replace;
};

RepairStep repairStep(std::string_view body, std::size_t at) {
  const auto c = static_cast<unsigned char>(body[at]);
  if (c == '\\') {
    // Taking the escaped character along keeps "\\ud800" (an escaped backslash) as it is.
    if (at + 1 == body.size() || static_cast<unsigned char>(body[at + 1]) >= 0x80) return {1, false};
    const int unit = escapedUnit(body, at);
    if (unit < 0) return {2, false};
    if (unit < 0xD800 || unit > 0xDFFF) return {6, false};
    if (unit < 0xDC00) {
      const int low = escapedUnit(body, at + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) return {12, false};
    }
    return {6, true};
  }
  if (c < 0x80) return {1, false};
  if (const auto decoded = text::decodeUtf8(body.substr(at))) return {decoded->length, false};
  return {1, true};
}

std::size_t firstRepair(std::string_view body) {
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    const RepairStep step = repairStep(body, i);
    if (step.replace) return i;
    i += step.length;
  }
  return std::string_view::npos;
}

std::string repaired(std::string_view body, std::size_t from) {
  std::string out;
  out.reserve(body.size() + 16);
  out.append(body.substr(0, from));
  for (std::size_t i = from; i < body.size();) {
    const RepairStep step = repairStep(body, i);
    if (!step.replace) {
      out.append(body.substr(i, step.length));
    } else if (body[i] == '\\') {
      out += "\\ufffd";
    } else {
      out += kReplacement;
    }
    i += step.length;
  }
  return out;
}

std::string invalidCharacter(unsigned char c, std::string_view context) {
  std::string out = "invalid character ";
  out += text::quoteCharacter(c);
  out += ' ';
  out += context;
  return out;
}

// Scanners for single tokens of describeSyntaxError: each starts at the token's first byte, moves `at` past
// the token and returns the error it meets, if any.

std::optional<std::string> scanString(std::string_view body, std::size_t& at) {
  ++at;  // the opening quote
  while (true) {
    if (at == body.size()) return "unexpected EOF";
    const auto c = static_cast<unsigned char>(body[at++]);
    if (c == '"') return std::nullopt;
    if (c < 0x20) return invalidCharacter(c, "in string literal");
    if (c != '\\') continue;
    if (at == body.size()) return "unexpected EOF";
    const auto escaped = static_cast<unsigned char>(body[at++]);
    if (escaped == 'u') {
      for (int k = 0; k < 4; ++k, ++at) {
        if (at == body.size()) return "unexpected EOF";
        const auto digit = static_cast<unsigned char>(body[at]);
        if (hexValue(digit) < 0) return invalidCharacter(digit, "in \\u hexadecimal character escape");
      }
    } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(escaped)) == std::string_view::npos) {
      return invalidCharacter(escaped, "in string escape code");
    }
  }
}

std::optional<std::string> scanNumber(std::string_view body, std::size_t& at) {
  const auto skipDigits = [&] {
    while (at < body.size() && isDigit(static_cast<unsigned char>(body[at]))) ++at;
  };
  // A digit must follow; returns the error when none does.
  const auto needDigit = [&](std::string_view context) -> std::optional<std::string> {
    if (at == body.size()) return "unexpected EOF";
    const auto c = static_cast<unsigned char>(body[at]);
    if (!isDigit(c)) return invalidCharacter(c, context);
    return std::nullopt;
  };
  if (body[at] == '-') ++at;
  if (auto error = needDigit("in numeric literal")) return error;
  if (body[at++] != '0') skipDigits();
  if (at < body.size() && body[at] == '.') {
    ++at;
    if (auto error = needDigit("after decimal point in numeric literal")) return error;
    skipDigits();
  }
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
    if (auto error = needDigit("in exponent of numeric literal")) return error;
    skipDigits();
  }
  return std::nullopt;
}

std::optional<std::string> scanLiteral(std::string_view body, std::size_t& at) {
  const std::string_view word = body[at] == 't' ? "true" : body[at] == 'f' ? "false" : "null";
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (at + k == body.size()) return "unexpected EOF";
    const auto c = static_cast<unsigned char>(body[at + k]);
    if (c != static_cast<unsigned char>(word[k])) {
      return invalidCharacter(c, "in literal " + std::string(word) + " (expecting " +
                                     text::quoteCharacter(static_cast<unsigned char>(word[k])) + ")");
    }
  }
  at += word.size();
  return std::nullopt;
}

// What may come next at a point of the body, and the containers open there (innermost last: true for an
// array).
enum class Expect { Value, ValueOrArrayEnd, KeyOrObjectEnd, Key, Colon, ObjectNext, ArrayNext };
struct ParseState {
  Expect expect = Expect::Value;
  std::vector<bool> open;
};

// The parser tells that a body is malformed, and where, but not in words of our own. This walks on from the
// last point the parser passed, without recursion, and names the first offending character and what was
// expected in its place. Returns nullopt when the rest of the value is well-formed.
std::optional<std::string> describeSyntaxError(std::string_view body, std::size_t at, ParseState state) {
  std::vector<bool>& open = state.open;
  Expect expect = state.expect;
  while (true) {
    while (at < body.size() && isSpace(static_cast<unsigned char>(body[at]))) ++at;
    if (at == body.size()) return "unexpected EOF";
    const auto c = static_cast<unsigned char>(body[at]);
    bool ended = false;  // a value ended
    switch (expect) {
      case Expect::KeyOrObjectEnd:
      case Expect::Key:
        if (c == '}' && expect == Expect::KeyOrObjectEnd) {
          ++at;
          open.pop_back();
          ended = true;
          break;
        }
        if (c != '"') return invalidCharacter(c, "looking for beginning of object key string");
        if (auto error = scanString(body, at)) return error;
        expect = Expect::Colon;
        break;
      case Expect::Colon:
        if (c != ':') return invalidCharacter(c, "after object key");
        ++at;
        expect = Expect::Value;
        break;
      case Expect::ObjectNext:
      case Expect::ArrayNext: {
        const bool array = expect == Expect::ArrayNext;
        if (c == ',') {
          ++at;
          expect = array ? Expect::Value : Expect::Key;
        } else if (c == (array ? ']' : '}')) {
          ++at;
          open.pop_back();
          ended = true;
        } else {
          return invalidCharacter(c, array ? "after array element" : "after object key:value pair");
        }
        break;
      }
      case Expect::ValueOrArrayEnd:
        if (c == ']') {
          ++at;
          open.pop_back();
          ended = true;
          break;
        }
        [[fallthrough]];
      case Expect::Value:
        if (c == '{' || c == '[') {
          ++at;
          open.push_back(c == '[');
          expect = c == '[' ? Expect::ValueOrArrayEnd : Expect::KeyOrObjectEnd;
          break;
        }
        if (c == '"') {
          if (auto error = scanString(body, at)) return error;
        } else if (c == '-' || isDigit(c)) {
          if (auto error = scanNumber(body, at)) return error;
        } else if (c == 't' || c == 'f' || c == 'n') {
          if (auto error = scanLiteral(body, at)) return error;
        } else {
          return invalidCharacter(c, "looking for beginning of value");
        }
        ended = true;
        break;
    }
    if (ended) {
      if (open.empty()) return std::nullopt;
      expect = open.back() ? Expect::ArrayNext : Expect::ObjectNext;
    }
  }
}

// Floats are kept as their literal, but the parser still converts them and fails on overflow: a long double
// lets literals such as 1e400 through, which a double would not.
using Json =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, long double>;

// The body as the parser reads it, telling how far it has read: the point after the last token the parser
// accepted is where a description of a syntax error starts.
class TrackedInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedInput() = default;
  TrackedInput(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  TrackedInput& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  TrackedInput operator++(int) {
    TrackedInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedInput& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** reached_ = nullptr;
};

// Builds the value from the parser's events. Containers being filled wait on a stack of their own, so neither
// building nor discarding a half-built value recurses; the depth cap bounds the recursion of destroying a
// finished one. After each event it notes where the parser stands, for describing an error that follows.
class ValueBuilder {
 public:
  explicit ValueBuilder(std::string_view body) : body_(body), reached_(body.data()) {}

  bool null() { return addValue(JsonValue::null()); }
  bool boolean(bool value) { return addValue(JsonValue::fromBool(value)); }
  bool number_integer(Json::number_integer_t value) {
    // Only a literal with a minus sign arrives here, so 0 was written "-0".
    return addNumber(JsonValue::number(value == 0 ? "-0" : std::to_string(value)));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return addNumber(JsonValue::number(std::to_string(value)));
  }
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    return addNumber(JsonValue::number(literal));
  }
  bool string(Json::string_t& value) { return addValue(JsonValue::string(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return start(JsonValue::object(), Expect::KeyOrObjectEnd); }
  bool key(Json::string_t& key) {
    open_.back().key = std::move(key);
    passed(Expect::Colon);
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return start(JsonValue::array(), Expect::ValueOrArrayEnd); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t position, const std::string& token, const Json::exception& error) {
    if (error.id == 406) {
      // A number too large for a long double. A syntax error further on still comes first, so the rest of
      // the value is checked from the number's end.
      failure_ = "number " + token + " out of range";
      if (!open_.empty()) {
        expect_ = afterValue();
        if (auto syntax = describeSyntaxError(body_, position, state())) failure_ = std::move(*syntax);
      }
    } else {
      failure_ = describeSyntaxError(body_, resume_, state()).value_or("invalid JSON");
    }
    return false;
  }

  JsonValue& result() { return result_; }
  bool tooDeep() const { return tooDeep_; }
  const std::string& failure() const { return failure_; }
  const char** reached() { return &reached_; }

 private:
  struct Open {
    JsonValue value;
    std::string key;  // of the member whose value comes next
  };

  // What may follow a value that ended here; at the top level the parser stops after the value.
  Expect afterValue() const {
    if (open_.empty()) return Expect::Value;
    return open_.back().value.type == JsonValue::Type::Array ? Expect::ArrayNext : Expect::ObjectNext;
  }
  // The parser has accepted a token that ends where it has read to.
  void passed(Expect next) {
    resume_ = static_cast<std::size_t>(reached_ - body_.data());
    expect_ = next;
  }
  ParseState state() const {
    ParseState now{expect_, {}};
    now.open.reserve(open_.size());
    for (const Open& open : open_) now.open.push_back(open.value.type == JsonValue::Type::Array);
    return now;
  }

  void add(JsonValue value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (Open& parent = open_.back(); parent.value.type == JsonValue::Type::Array) {
      parent.value.items.push_back(std::move(value));
    } else {
      parent.value.members.emplace_back(std::move(parent.key), std::move(value));
    }
  }
  bool addValue(JsonValue value) {
    add(std::move(value));
    passed(afterValue());
    return true;
  }
  // The parser reads one character past a number to see that it has ended. When that reaches the body's
  // end, it is not known whether a character was read, and a description starts before the number instead.
  bool addNumber(JsonValue value) {
    add(std::move(value));
    if (reached_ != body_.data() + body_.size()) {
      passed(afterValue());
      --resume_;
    }
    return true;
  }
  bool start(JsonValue container, Expect next) {
    if (open_.size() == kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back({std::move(container), {}});
    passed(next);
    return true;
  }
  bool end() {
    JsonValue done = std::move(open_.back().value);
    open_.pop_back();
    return addValue(std::move(done));
  }

  std::string_view body_;
  const char* reached_;
  std::size_t resume_ = 0;  // where the last accepted token ended
  Expect expect_ = Expect::Value;
  std::vector<Open> open_;
  JsonValue result_;
  std::string failure_;
  bool tooDeep_ = false;
};

}  // namespace

std::variant<JsonValue, std::string> parseJson(std::string_view body) {
  if (body.find_first_not_of(kSpace) == std::string_view::npos) return std::string("EOF");
  std::string copy;
  if (const std::size_t from = firstRepair(body); from != std::string_view::npos) {
    copy = repaired(body, from);
    body = copy;
  }
  // The parser would pass over a byte order mark at the very start; it is no white space.
  if (body.starts_with(kByteOrderMark)) {
    return invalidCharacter(static_cast<unsigned char>(body.front()), "looking for beginning of value");
  }
  ValueBuilder builder(body);
  const char* const begin = body.data();
  if (Json::sax_parse(TrackedInput(begin, builder.reached()), TrackedInput(begin + body.size(), nullptr),
                      &builder, Json::input_format_t::json, /*strict=*/false)) {
    return std::move(builder.result());
  }
  if (builder.tooDeep()) return std::string("exceeded max depth");
  return builder.failure();
}

std::optional<std::string> readJsonRecord(std::string_view body, const RecordInfo& info, void* record) {
  auto parsed = parseJson(body);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  return bindRecord(std::get<JsonValue>(parsed), info, record);
}

}  // namespace vexa::codec
