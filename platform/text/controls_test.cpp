#include "platform/text/controls.h"

#include <gtest/gtest.h>

namespace vexa::text {
namespace {

TEST(EscapeControls, ControlCharactersBecomeVisible) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, ümlauts and 日本", "plain text, ümlauts and 日本"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
      {"hidden\rshown", "hidden\\x0dshown"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"csi \xc2\x9b"
       "2J, next line \xc2\x85",
       "csi \\u009b2J, next line \\u0085"},
      {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays"},
      {"lone \x9b and cut \xc2", "lone \x9b and cut \xc2"},  // not UTF-8 control characters: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escapeControls(c.text), c.shown);
  }
}

TEST(EscapeLineControls, LineBreaksAndLoneC1BytesToo) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, ümlauts and 日本\ttab", "plain text, ümlauts and 日本\ttab"},
      {"path\ntime=forged level=info", "path\\x0atime=forged level=info"},
      {"cr\rlf", "cr\\x0dlf"},
      {"lone \x9b"
       "2J and \x85",
       "lone \\x9b2J and \\x85"},
      {"utf-8 csi \xc2\x9b", "utf-8 csi \\u009b"},
      {"nbsp \xc2\xa0, euro \xe2\x82\xac, cut \xc2", "nbsp \xc2\xa0, euro \xe2\x82\xac, cut \xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escapeLineControls(c.text), c.shown);
  }
}

}  // namespace
}  // namespace vexa::text
