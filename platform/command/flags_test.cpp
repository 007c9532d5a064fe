/*
 * Checks the value parsers on their own and then whole word lists run through parseFlags. The
 * value tests feed tables of words to parseInt64 and parseBool, covering accepted forms, limits
 * and exact error texts. The parsing tests build a new Bound for each row, so defaults are
 * restored and no row sees values left by another. Error texts are compared in full, so changing
 * any wording in the parser means changing these tables too.
 */
#include "platform/command/flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexa::command {
namespace {

// The rows cover each base with and without a sign, and both ends of the 64-bit range. A leading
// zero switches to octal, so "010" is 8 and "-017" is -(1 * 8 + 7) = -15.
TEST(FlagValues, IntegerForms) {
  struct Case {
    std::string word;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-1", -1},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"010", 8},
      {"-017", -15},
      {"00", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [word, value] : cases) {
    SCOPED_TRACE(word);
    auto parsed = parseInt64(word);
    // The assertion must come before std::get, which throws on the wrong alternative. The streamed
    // reason is evaluated only when the assertion fails, when the variant does hold a string.
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<std::int64_t>(parsed), value);
  }
}

TEST(FlagValues, IntegerRejections) {
  // "0b101" fails because its leading zero selects octal, where b is no digit. The two
  // out-of-range rows lie one step beyond each end of the range. The last row has overflowed
  // before it reaches the x, yet must still report a syntax error.
  const std::pair<std::string, std::string> cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"x", "parsing \"x\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"08", "parsing \"08\": invalid syntax"},
      {"1_000", "parsing \"1_000\": invalid syntax"},
      {"0b101", "parsing \"0b101\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& [word, reason] : cases) {
    SCOPED_TRACE(word);
    auto parsed = parseInt64(word);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), reason);
  }
}

TEST(FlagValues, BooleanWords) {
  for (std::string word : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(word), true) << word;
  for (std::string word : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(parseBool(word), false) << word;
  // Near misses such as "tRUE" show that matching is by listed spelling, not case-insensitive, and
  // that numbers other than 0 and 1 are refused.
  for (std::string word : {"", "yes", "tRUE", "2", "on"}) EXPECT_EQ(parseBool(word), std::nullopt) << word;
}

// A flag set like a command's: two value flags with letters, a value flag without, two boolean letters.
struct Bound {
  std::string method;
  std::string schedule;
  std::int64_t count = 0;
  bool restore = false;
  bool pg = false;
  // Holds pointers to the members above, so a Bound has to stay where it was built; moving it
  // would leave the flags writing to the old object.
  FlagSet set;

  Bound() {
    // Adding a flag also writes its default, so after construction method is "krel" and count is
    // -1 even before anything is parsed.
    set.addString("method", 'm', &method, "krel", "");
    set.addString("schedule", 0, &schedule, "", "");
    set.addInt("count", 'c', &count, -1, "");
    set.addBool("restore", 'r', &restore, false, "");
    set.addBool("pg", 'g', &pg, false, "");
  }
  ParseResult parse(std::vector<std::string> words) { return parseFlags(FlagView({&set}), words); }
};

// Each row gives the words, then the expected method, count, restore, pg and leftover arguments.
// Fields that the words do not touch must show their defaults, so a count of -1 also proves that
// nothing was stored there by mistake.
TEST(FlagParsing, ValueForms) {
  struct Case {
    std::vector<std::string> words;
    std::string method;
    std::int64_t count;
    bool restore;
    bool pg;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {{}, "krel", -1, false, false, {}},
      {{"--method", "pgdump"}, "pgdump", -1, false, false, {}},
      {{"--method=pgdump"}, "pgdump", -1, false, false, {}},
      {{"--method="}, "", -1, false, false, {}},
      {{"--method", ""}, "", -1, false, false, {}},
      {{"-m", "x"}, "x", -1, false, false, {}},
      {{"-mx"}, "x", -1, false, false, {}},
      {{"-m=x"}, "x", -1, false, false, {}},
      {{"-m="}, "", -1, false, false, {}},
      {{"-m", "-r"}, "-r", -1, false, false, {}},  // a value word may begin with a dash
      {{"-c", "0x10"}, "krel", 16, false, false, {}},
      {{"-c-5"}, "krel", -5, false, false, {}},
      {{"--count=010"}, "krel", 8, false, false, {}},
      {{"-r"}, "krel", -1, true, false, {}},
      {{"-rg"}, "krel", -1, true, true, {}},
      {{"-rgm", "v"}, "v", -1, true, true, {}},
      {{"-rgmv"}, "v", -1, true, true, {}},
      {{"-r=false", "-g=1"}, "krel", -1, false, true, {}},
      {{"--restore", "false"}, "krel", -1, true, false, {"false"}},  // a boolean takes no separate word
      {{"--restore=F"}, "krel", -1, false, false, {}},
      {{"a", "-m", "x", "b", "--", "-r", "--method=y"},
       "x",
       -1,
       false,
       false,
       {"a", "b", "-r", "--method=y"}},
      {{"-", "", "-m", "1", "-m", "2"}, "2", -1, false, false, {"-", ""}},  // last value wins
  };
  for (const auto& c : cases) {
    // Adds the row's words to any failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bound bound;
    ParseResult result = bound.parse(c.words);
    // A failed assertion leaves the whole test, so later rows are not run; the EXPECT checks below
    // report and carry on.
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(bound.method, c.method);
    EXPECT_EQ(bound.count, c.count);
    EXPECT_EQ(bound.restore, c.restore);
    EXPECT_EQ(bound.pg, c.pg);
    EXPECT_EQ(result.arguments, c.arguments);
  }
}

// In a group of letters the message quotes the part still unread: "-rxg" accepts r and then
// reports 'x' in -xg. The last row starts with a two-byte UTF-8 character, of which just the first
// byte, 0xC3, is looked up and shown as a character, while the tail is printed unchanged.
TEST(FlagParsing, ErrorTexts) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-rxg"}, "unknown shorthand flag: 'x' in -xg"},
      {{"-r="}, "invalid argument \"\" for \"-r, --restore\" flag: parsing \"\": invalid syntax"},
      {{"--method"}, "flag needs an argument: --method"},
      {{"-m"}, "flag needs an argument: 'm' in -m"},
      {{"-rm"}, "flag needs an argument: 'm' in -m"},
      {{"-c", "x"}, "invalid argument \"x\" for \"-c, --count\" flag: parsing \"x\": invalid syntax"},
      {{"--restore=yes"},
       "invalid argument \"yes\" for \"-r, --restore\" flag: parsing \"yes\": invalid syntax"},
      {{"--schedule"}, "flag needs an argument: --schedule"},
      {{"---method"}, "bad flag syntax: ---method"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-\n"}, "unknown shorthand flag: '\\n' in -\n"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\u00c3' in -\xc3\xa9"},
  };
  for (const auto& [words, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Bound bound;
    ParseResult result = bound.parse(words);
    // Checked before the optional is dereferenced, because reading an empty one is undefined
    // behaviour.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, error);
  }
}

// A shorthand of 0 must leave the "-x, " part out of the flag's name in the message.
TEST(FlagParsing, InvalidValueNamesFlagWithoutLetterByLongNameOnly) {
  std::int64_t value = 0;
  FlagSet set;
  set.addInt("level", 0, &value, 0, "");
  ParseResult result = parseFlags(FlagView({&set}), {"--level", "high"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error,
            "invalid argument \"high\" for \"--level\" flag: parsing \"high\": invalid syntax");
  // The rejected value must not reach the variable, which keeps its default of 0.
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace vexa::command
