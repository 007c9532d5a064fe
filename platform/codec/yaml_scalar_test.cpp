/*
 * Pins down how plain YAML scalars are typed and written back, mostly through tables of input and
 * expected text. Each input goes through typePlainScalar first; the result is then either
 * described by type and value or passed to one of the three text functions. The expected texts are
 * therefore the outcome of both steps, and a typing change can break the later tables as well.
 */
#include "platform/codec/yaml_scalar.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace vexa::codec {
namespace {

// "null", "true", "int -5", "float 1.5", "float inf", "text".
std::string describe(const PlainScalar& scalar) {
  // The type name is part of the text, so that the int 8 from "010" and the float 8 from "08" do
  // not compare equal.
  switch (scalar.type) {
    case PlainScalar::Type::Null:
      return "null";
    case PlainScalar::Type::Bool:
      return scalar.boolean ? "true" : "false";
    case PlainScalar::Type::Int:
      // Sign and magnitude are joined as text because no single 64-bit type holds both
      // -9223372036854775808 and 18446744073709551615.
      return "int " + std::string(scalar.negative ? "-" : "") + std::to_string(scalar.magnitude);
    case PlainScalar::Type::Float: {
      // Named by hand, so that the expected texts do not depend on how to_chars spells these
      // values.
      if (std::isnan(scalar.number)) return "float nan";
      if (std::isinf(scalar.number)) return scalar.number > 0 ? "float inf" : "float -inf";
      std::array<char, 64> buffer{};
      // Shortest digits at double precision, in whichever notation is shorter: 2^64 appears as
      // 18446744073709551616, 10^20 as 1e+20.
      const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), scalar.number).ptr;
      return "float " + std::string(buffer.data(), end);
    }
    case PlainScalar::Type::Text:
      return "text";
  }
  return "?";
}

// The rows sit in pairs around the limits. 18446744073709551615 is the last int and the next
// number a float, while a hexadecimal value that is too large becomes text, since the float
// pattern has no room for an x. Likewise "08" is a float but "0_8" is text: underscores are
// dropped for integers only.
TEST(YamlScalar, TypingTable) {
  const std::pair<std::string, std::string> cases[] = {
      // null
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "text"},
      // booleans, in exactly these spellings
      {"y", "true"},
      {"Y", "true"},
      {"yes", "true"},
      {"Yes", "true"},
      {"YES", "true"},
      {"true", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"on", "true"},
      {"On", "true"},
      {"ON", "true"},
      {"n", "false"},
      {"N", "false"},
      {"no", "false"},
      {"No", "false"},
      {"NO", "false"},
      {"false", "false"},
      {"False", "false"},
      {"FALSE", "false"},
      {"off", "false"},
      {"Off", "false"},
      {"OFF", "false"},
      {"yES", "text"},
      {"tRUE", "text"},
      {"oN", "text"},
      // decimal integers
      {"0", "int 0"},
      {"-0", "int 0"},
      {"+5", "int 5"},
      {"-42", "int -42"},
      {"1_000", "int 1000"},
      {"_", "text"},
      {"9223372036854775807", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"18446744073709551615", "int 18446744073709551615"},
      // out of integer range, but still a decimal number: a float
      {"18446744073709551616", "float 18446744073709551616"},
      {"-9223372036854775809", "float -9223372036854775808"},
      {"99999999999999999999", "float 1e+20"},
      // hexadecimal, octal, binary
      {"0x1F", "int 31"},
      {"0x1f", "int 31"},
      {"-0x1F", "int -31"},
      {"+0x10", "int 16"},
      {"0x_ff", "int 255"},
      {"0xFFFFFFFFFFFFFFFF", "int 18446744073709551615"},
      {"0x10000000000000000", "text"},
      {"0x", "text"},
      {"0xG", "text"},
      {"0X1F", "text"},
      {"010", "int 8"},
      {"05444", "int 2852"},
      {"-017", "int -15"},
      {"+017", "int 15"},
      {"00", "int 0"},
      {"0o17", "text"},
      {"08", "float 8"},
      {"-09.5", "float -9.5"},
      {"0_8", "text"},
      {"0b101", "int 5"},
      {"-0b101", "int -5"},
      {"0b1_0", "int 2"},
      {"+0b101", "text"},
      {"0b", "text"},
      {"0b102", "text"},
      // floats
      {"1.5", "float 1.5"},
      {".5", "float 0.5"},
      {"-.5", "float -0.5"},
      {"+.5", "float 0.5"},
      {"1e+6", "float 1e+06"},
      {"1.5E-3", "float 0.0015"},
      {"10.10", "float 10.1"},
      {"1.", "text"},
      {"1e6", "text"},
      {"1e+", "text"},
      {"1_000.5", "text"},
      {".5e6", "float 5e+05"},
      {".5E-2", "float 0.005"},
      {".5e", "text"},
      {"-.5e6", "text"},
      {"..5", "text"},
      {"1e+999", "text"},  // no double holds it
      {"1e-999", "float 0"},
      {".inf", "float inf"},
      {".Inf", "float inf"},
      {".INF", "float inf"},
      {"+.inf", "float inf"},
      {"-.Inf", "float -inf"},
      {"-.INF", "float -inf"},
      {".iNF", "text"},
      {"inf", "text"},
      {".nan", "float nan"},
      {".NaN", "float nan"},
      {".NAN", "float nan"},
      {"-.nan", "text"},
      {"nan", "text"},
      // everything else as written
      {"10.10.1", "text"},
      {"2019-07-01 10:00:00", "text"},
      {"2019-07-01", "text"},
      {"12:30", "text"},
      {"-", "text"},
      {"+", "text"},
      {"abc", "text"},
  };
  for (const auto& [text, expected] : cases) {
    // Adds the input to a failure message; without it a failing row would show only the two
    // results.
    SCOPED_TRACE(text);
    EXPECT_EQ(describe(typePlainScalar(text)), expected);
  }
}

// The rows to watch are those that lose digits in the 32-bit step. 16777217 is 2^24 + 1, which a
// float cannot hold, so it comes out as 1.6777216e+07; 1.5e+100 becomes +Inf and 1e-50 becomes 0.
// The plain layout ends between 100000 and 1e+06. "-0" gives "0" as an int, yet "-0.0" keeps its
// sign as a float.
TEST(YamlScalar, TextForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"yes", "true"},
      {"OFF", "false"},
      {"-0", "0"},
      {"0x1F", "31"},
      {"010", "8"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // floats: shortest digits at 32-bit precision, plain for exponents -4 to 5
      {"1.0", "1"},
      {"10.10", "10.1"},
      {"08", "8"},
      {"1e+6", "1e+06"},
      {"1000000.0", "1e+06"},
      {"100000.0", "100000"},
      {"123456.7", "123456.7"},
      {"1234567.0", "1.234567e+06"},
      {"16777217.0", "1.6777216e+07"},
      {"3.14159265358979", "3.1415927"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"-1.5e-05", "-1.5e-05"},
      {"1.5e+100", "+Inf"},  // beyond 32 bits
      {"1e-50", "0"},
      {"-0.0", "-0"},
      {"3.4028235e+38", "3.4028235e+38"},
      {"1.2e-38", "1.2e-38"},
      {".inf", "+Inf"},
      {"-.inf", "-Inf"},
      {".nan", "NaN"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scalarText(typePlainScalar(text)), expected);
  }
}

// Different spellings of one value must give one key: "+.INF" loses both its plus and its
// capitals. Values other than infinity and NaN take the same form as scalarText.
TEST(YamlScalar, KeyFormSpellsOutInfinityAndNaN) {
  EXPECT_EQ(keyText(typePlainScalar(".NaN")), ".nan");
  EXPECT_EQ(keyText(typePlainScalar("+.INF")), ".inf");
  EXPECT_EQ(keyText(typePlainScalar("-.inf")), "-.inf");
  EXPECT_EQ(keyText(typePlainScalar("1e+6")), "1e+06");
  EXPECT_EQ(keyText(typePlainScalar("on")), "true");
  EXPECT_EQ(keyText(typePlainScalar("0b11")), "3");
}

// The change of notation lies at 1e21: 1e+20 is written with all of its 21 digits, 1e+21 with an
// exponent. 99999999999999999999 is beyond uint64, so it is typed as a float, rounds to 10^20 and
// comes out with a last digit that was never written.
TEST(YamlScalar, NumberLiteralKeepsIntegralFloatsIntegral) {
  const std::pair<std::string, std::string> cases[] = {
      {"2", "2"},
      {"-0x1F", "-31"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2"},
      {"-3.0", "-3"},
      {"08", "8"},
      {"1e+20", "100000000000000000000"},
      {"99999999999999999999", "100000000000000000000"},
      {"1e+21", "1e+21"},
      {"-1.5e+300", "-1.5e+300"},
      {"2.5", "2.5"},
      {"10.10", "10.1"},  // full precision here: only text targets narrow to 32 bits
      {"1e-7", "1e-07"},
      {"0.001", "0.001"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Both steps count here: "08" reaches numberLiteral as the float 8 and still has to come out
    // without a fraction.
    EXPECT_EQ(numberLiteral(typePlainScalar(text)), expected);
  }
}

}  // namespace
}  // namespace vexa::codec
