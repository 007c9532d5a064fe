/*
 * Gives an unquoted YAML scalar a type from its spelling alone and turns the result back into
 * text. Typing tries fixed words first, then integers, then floats, and falls back to text, so a
 * number that the integer step refuses still gets a chance as a float. The typed value then leaves
 * as text at 32-bit precision, as key text with YAML spellings for infinity and NaN, or as a JSON
 * number at full double precision. No state is kept between calls.
 */
#include "platform/codec/yaml_scalar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vexa::codec {
namespace {

// 2^63, the magnitude of the lowest int64. It does not fit a positive int64, hence the unsigned
// type.
constexpr std::uint64_t kInt64MinMagnitude = std::uint64_t{1} << 63;

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> spellings) {
  return std::find(spellings.begin(), spellings.end(), text) != spellings.end();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, which is what turns away "1." and "1e+" in looksLikeFloat.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

PlainScalar makeBool(bool value) {
  PlainScalar scalar;
  scalar.type = PlainScalar::Type::Bool;
  scalar.boolean = value;
  return scalar;
}

PlainScalar makeFloat(double value) {
  PlainScalar scalar;
  scalar.type = PlainScalar::Type::Float;
  scalar.number = value;
  return scalar;
}

// Digits in the given base, the whole of them, into a magnitude that must not overflow.
bool parseMagnitude(std::string_view digits, int base, std::uint64_t& out) {
  if (digits.empty()) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  // from_chars stops without an error at the first character outside the base: "102" in base 2
  // reads "10" and ends before the last digit, so the end must be checked too.
  return error == std::errc() && end == digits.data() + digits.size();
}

// Writes out only on success, so a refused text leaves the caller's scalar as it was.
bool parseInteger(std::string_view text, PlainScalar& out) {
  std::string plain;
  plain.reserve(text.size());
  // Underscores go before the sign and the prefix are looked at: "0x_ff" becomes "0xff", while "_"
  // becomes empty and fails as a decimal.
  for (char c : text) {
    if (c != '_') plain += c;
  }
  std::string_view body = plain;
  char sign = 0;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    sign = body.front();
    body.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  bool parsed = false;
  if (body.starts_with("0x")) {
    parsed = parseMagnitude(body.substr(2), 16, magnitude);
  } else if (body.starts_with("0b")) {
    // A plus is refused before 0b but not before 0x: "+0b101" ends up as text, "+0x10" as 16.
    parsed = sign != '+' && parseMagnitude(body.substr(2), 2, magnitude);
  } else if (body.size() > 1 && body.front() == '0') {
    // A leading zero means octal, so "010" is 8. "08" fails here and becomes the float 8 in
    // parseFloat; a lone "0" is too short for this branch and is read as a decimal.
    parsed = parseMagnitude(body.substr(1), 8, magnitude);
  } else {
    parsed = allDigits(body) && parseMagnitude(body, 10, magnitude);
  }
  if (!parsed) return false;
  const bool negative = sign == '-';
  // -9223372036854775808 passes; one lower is refused and goes on to parseFloat.
  if (negative && magnitude > kInt64MinMagnitude) return false;
  out.type = PlainScalar::Type::Int;
  // "-0" loses its sign here, unlike the float "-0.0".
  out.negative = negative && magnitude != 0;
  out.magnitude = magnitude;
  return true;
}

// [-+]?[0-9]*\.?[0-9]+([eE][-+][0-9]+)?, or, for a scalar that begins with a point, the same with the
// exponent's sign optional.
bool looksLikeFloat(std::string_view text) {
  // Must be taken before the sign is removed: ".5e6" may leave out the exponent's sign, "-.5e6"
  // may not and stays text.
  const bool leadingPoint = text.starts_with('.');
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  if (const std::size_t point = mantissa.find('.'); point != std::string_view::npos) {
    const std::string_view whole = mantissa.substr(0, point);
    if (!whole.empty() && !allDigits(whole)) return false;
    // Only the digits after the point are left to check, so a second point fails: "10.10.1" leaves
    // "10.1".
    mantissa = mantissa.substr(point + 1);
  }
  if (!allDigits(mantissa)) return false;
  if (e == std::string_view::npos) return true;
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    exponent.remove_prefix(1);
  } else if (!leadingPoint) {
    return false;
  }
  return allDigits(exponent);
}

// The power of ten of the first significant digit of a float literal that looksLikeFloat accepted; tells an
// overflow from an underflow. Saturates instead of overflowing itself.
long long decimalPower(std::string_view text) {
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long power = 0;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (i == point || mantissa[i] == '0') continue;
    // "123.4" has its point at index 3 and gives 2; "0.005" has its first significant digit at
    // index 4 and gives -3.
    power = i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
    break;
  }
  if (e != std::string_view::npos) {
    std::string_view exponent = text.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    if (exponent.starts_with('+') || negative) exponent.remove_prefix(1);
    long long value = 0;
    // The cap keeps value * 10 within long long however many exponent digits there are.
    for (char c : exponent) value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
    power += negative ? -value : value;
  }
  return power;
}

bool parseFloat(std::string_view text, PlainScalar& out) {
  // from_chars alone would also take "inf", "nan" and "1e6", which are text here.
  if (!looksLikeFloat(text)) return false;
  const bool negative = text.starts_with('-');
  // from_chars accepts a leading minus but no plus.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // One error code covers both ends of the range: "1e+999" has power 999 and is refused, "1e-999"
  // has -999 and becomes zero.
  if (error == std::errc::result_out_of_range) {
    // Too small a number is zero; too large a one is no number and stays text.
    if (decimalPower(text) >= 0) return false;
    value = negative ? -0.0 : 0.0;
  } else if (error != std::errc() || end != digits.data() + digits.size()) {
    return false;
  }
  out = makeFloat(value);
  return true;
}

std::string magnitudeText(bool negative, std::uint64_t magnitude) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude);
  std::string text = negative ? "-" : "";
  text.append(buffer.data(), result.ptr);
  return text;
}

// The shortest digits that identify the value as a 32-bit float, laid out plainly for decimal exponents from
// -4 to 5 and as mantissa, "e", sign and two or more exponent digits otherwise.
std::string float32Text(double value) {
  if (std::isnan(value)) return "NaN";
  // Values at or past the midpoint between the largest float and 2^128 round to infinity; converting them
  // directly would be undefined.
  constexpr double kFloatOverflow = 0x1.ffffffp+127;
  if (std::isinf(value) || std::fabs(value) >= kFloatOverflow) return value > 0 ? "+Inf" : "-Inf";
  // The narrowing rounds: 16777217 becomes 16777216, and 1e-50 becomes 0.
  const float single = static_cast<float>(value);

  std::array<char, 32> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), single, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), result.ptr - buffer.data());
  const std::size_t e = scientific.find('e');
  std::string digits;
  // Drops the minus and the point, so "-1.5e-05" leaves "15".
  for (char c : scientific.substr(0, e)) {
    if (isDigit(c)) digits += c;
  }
  std::string_view exponentText = scientific.substr(e + 1);
  // from_chars would fail on the plus and leave the exponent at 0.
  if (exponentText.starts_with('+')) exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // signbit also catches negative zero, which a comparison with 0 would miss.
  std::string text = std::signbit(single) ? "-" : "";
  if (exponent < -4 || exponent > 5) {
    text += digits.front();
    if (digits.size() > 1) text += "." + digits.substr(1);
    text += exponent < 0 ? "e-" : "e+";
    const int power = std::abs(exponent);
    if (power < 10) text += '0';
    text += std::to_string(power);
  } else if (exponent >= 0) {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      // The digit "1" with exponent 5 has six whole places: five zeros are added and 100000 comes
      // out.
      text += digits + std::string(whole - digits.size(), '0');
    } else {
      text += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    // "12" with exponent -4 takes three zeros after the point: 0.00012.
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return text;
}

}  // namespace

PlainScalar typePlainScalar(std::string_view text) {
  if (isOneOf(text, {"", "~", "null", "Null", "NULL"})) return PlainScalar{.type = PlainScalar::Type::Null};
  if (isOneOf(text, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return makeBool(true);
  }
  if (isOneOf(text, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return makeBool(false);
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (isOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return makeFloat(kInfinity);
  if (isOneOf(text, {"-.inf", "-.Inf", "-.INF"})) return makeFloat(-kInfinity);
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return makeFloat(std::numeric_limits<double>::quiet_NaN());

  PlainScalar scalar;
  // The order matters: looksLikeFloat also accepts "10", so with floats first a decimal integer
  // would become a float.
  if (parseInteger(text, scalar) || parseFloat(text, scalar)) return scalar;
  return PlainScalar{.type = PlainScalar::Type::Text};
}

std::string scalarText(const PlainScalar& scalar) {
  switch (scalar.type) {
    case PlainScalar::Type::Bool:
      return scalar.boolean ? "true" : "false";
    case PlainScalar::Type::Int:
      return magnitudeText(scalar.negative, scalar.magnitude);
    case PlainScalar::Type::Float:
      return float32Text(scalar.number);
    case PlainScalar::Type::Null:
    // The scalar holds no copy of what was written, so a caller that wants that text must keep its
    // own.
    case PlainScalar::Type::Text:
      break;
  }
  return "";
}

std::string keyText(const PlainScalar& scalar) {
  if (scalar.type == PlainScalar::Type::Float) {
    if (std::isnan(scalar.number)) return ".nan";
    if (std::isinf(scalar.number)) return scalar.number > 0 ? ".inf" : "-.inf";
  }
  return scalarText(scalar);
}

std::string numberLiteral(const PlainScalar& scalar) {
  if (scalar.type == PlainScalar::Type::Int) return magnitudeText(scalar.negative, scalar.magnitude);
  const double value = scalar.number;
  std::array<char, 64> buffer{};  // fixed notation is used below 1e21 only: at most 22 characters
  std::to_chars_result result;
  if (std::trunc(value) == value && std::fabs(value) < 1e21) {
    // Left to choose, to_chars would write 1e+20 because it is shorter; fixed notation keeps an
    // integral value free of an exponent.
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  } else if (std::fabs(value) >= 1e21) {
    result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  } else {
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  }
  return std::string(buffer.data(), result.ptr);
}

}  // namespace vexa::codec
