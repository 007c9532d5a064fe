#pragma once

// Plain (unquoted) YAML scalars: the type their spelling gives them, and the texts they become where a text
// is wanted or where a JSON number literal is built from them.

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::codec {

struct PlainScalar {
  enum class Type { Null, Bool, Int, Float, Text };

  Type type = Type::Text;
  bool boolean = false;
  // Int: sign and magnitude, so that the whole uint64 range and the whole int64 range fit.
  bool negative = false;
  std::uint64_t magnitude = 0;
  double number = 0;  // Float; may be infinite or NaN
};

// Null, bool, int (decimal, 0x, leading-0 octal, 0b; underscores ignored), float, or else text as written.
PlainScalar typePlainScalar(std::string_view text);

// A bool, int or float as text: "true"/"false", decimal digits, and floats by their shortest digits at 32-bit
// precision ("10.1", "1e+06", "+Inf", "NaN").
std::string scalarText(const PlainScalar& scalar);

// As scalarText, but NaN and the infinities keep their YAML spellings ".nan", ".inf" and "-.inf".
std::string keyText(const PlainScalar& scalar);

// An int or finite float as a JSON number literal. An integral float below 1e21 is written without fraction
// so that it still fills an integer field; any other float carries a fraction or an exponent.
std::string numberLiteral(const PlainScalar& scalar);

}  // namespace vexa::codec
