#include "platform/text/quote.h"

#include <gtest/gtest.h>

namespace vexa::text {
namespace {

TEST(Quote, WordsStayOnOneLineAndReadBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"shwo", "\"shwo\""},
      {"a b", "\"a b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII kept
      {"\xc2\x85\xc2\xa0\xc2\xad", "\"\\u0085\\u00a0\\u00ad\""},     // C1 control, NBSP, soft hyphen
      {"\xe2\x80\xa8\xef\xbb\xbf", "\"\\u2028\\ufeff\""},            // separators, BOM
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},                       // private use plane
      {"\xff\xc3", "\"\\xff\\xc3\""},                                // invalid and truncated
      {"\xc0\xaf\xed\xa0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\""},     // overlong, surrogate
  };
  for (const auto& [word, quoted] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(quoteWord(word), quoted);
  }
}

TEST(Quote, CharactersAndWordLists) {
  EXPECT_EQ(quoteCharacter('r'), "'r'");
  EXPECT_EQ(quoteCharacter('\''), "'\\''");
  EXPECT_EQ(quoteCharacter('"'), "'\"'");
  EXPECT_EQ(quoteCharacter('\n'), "'\\n'");
  EXPECT_EQ(quoteCharacter(0xC3), "'\xc3\x83'");
  EXPECT_EQ(quoteCharacter(0x85), "'\\u0085'");

  EXPECT_EQ(quoteWordList({}), "[]");
  EXPECT_EQ(quoteWordList({"nosuch"}), "[`nosuch`]");
  EXPECT_EQ(quoteWordList({"a b", "tab\there", "back`quote", "new\nline", "\xff"}),
            "[`a b` `tab\there` \"back`quote\" \"new\\nline\" \"\\xff\"]");
}

TEST(Quote, CodePointCount) {
  EXPECT_EQ(codePointCount(""), 0u);
  EXPECT_EQ(codePointCount("abc"), 3u);
  EXPECT_EQ(codePointCount("caf\xc3\xa9\xf0\x9f\x98\x80"), 5u);
  EXPECT_EQ(codePointCount("\xff\xc3"), 2u);
}

}  // namespace
}  // namespace vexa::text
