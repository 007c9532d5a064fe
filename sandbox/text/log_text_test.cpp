#include "sandbox/text/log_text.h"

#include <gtest/gtest.h>

namespace vexa::sandbox {
namespace {

TEST(AccessLogQuoting, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"/clusters/show", R"("/clusters/show")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\r\nb\x1b[2J\x7f", R"("a\x0d\x0ab\x1b[2J\x7f")"},
      {"\xc2\x9b"
       "31m",
       R"("\u009b31m")"},                                          // CSI as UTF-8
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\""},  // the C1 range, and what follows it kept
      {"\x9b"
       "31m",
       R"("\x9b31m")"},                                                            // CSI as a lone byte
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                                         // not UTF-8
      {"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac", "\"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac\""},  // printable UTF-8 as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quotedForLog(c.text), c.quoted);
  }
}

// The engine's lines carry what its programs printed and what its servers' user could name: escaped as the
// access log's fields are, without the quotes.
TEST(EngineLogLines, EscapeWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string_view line;
    std::string_view logged;
  };
  const Case cases[] = {
      {"initdb: exit status 1: invalid locale name \"de\"",
       "initdb: exit status 1: invalid locale name \"de\""},
      {"locale \x1b]0;owned\x07 \x1b[2J", R"(locale \x1b]0;owned\x07 \x1b[2J)"},  // ESC, BEL
      {"one\ntwo\r", R"(one\x0atwo\x0d)"},                                        // no second line
      {"\x9b"
       "31m red",
       R"(\x9b31m red)"},  // CSI as a lone byte
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},                           // CSI as UTF-8
      {"bad\xff\xfe\xc3", R"(bad\xff\xfe\xc3)"},  // not UTF-8, a sequence cut short too
      {"C:\\path \xe2\x82\xac d\xc3\xa9j\xc3\xa0", "C:\\path \xe2\x82\xac d\xc3\xa9j\xc3\xa0"},  // kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(escapedForLog(c.line), c.logged);
  }
}

}  // namespace
}  // namespace vexa::sandbox
