/*
 * Checks the exact bytes that Logger and writeFatalLine put on the error stream, with a fake
 * environment supplying the clock, the zone offset, the terminal answer and the variables. The
 * logger holds references to that clock and stream, so a test can move the time or clear the text
 * after the logger exists. Table-driven Logger tests clear the stream and build a new Logger for
 * each case, which resets both the start time and the remembered terminal answer. colourAllowed is
 * checked separately through its variable lookup.
 */
#include "platform/log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "testing/platform/system/fake_environment.h"

namespace vexa::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// The value is quoted because ':' is not among the bare characters. It matches the time the
// fixture sets, at offset zero.
constexpr std::string_view kTime = "time=\"2026-12-16T12:20:40Z\"";

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() { env.clock.current = sys_days{year{2026} / 12 / 16} + 12h + 20min + 40s; }

  // The lambda captures the fixture and counts its calls, so a test can see how often the logger
  // asked. A logger made here must not outlive the fixture.
  Logger makeLogger() {
    return Logger(env.err, env.clock, [this] {
      ++terminalQueries;
      return env.errIsTerminal;
    });
  }

  system::FakeEnvironment env;
  int terminalQueries = 0;
};

TEST_F(LoggerTest, InfoLevelByDefaultSuppressesDebug) {
  Logger logger = makeLogger();
  EXPECT_EQ(logger.level(), Level::Info);
  logger.debug("hidden");
  logger.info("shown");
  EXPECT_EQ(env.err.str(), std::string(kTime) + " level=info msg=shown\n");
}

TEST_F(LoggerTest, DebugLevelWritesBothInOrder) {
  Logger logger = makeLogger();
  logger.setLevel(Level::Debug);
  EXPECT_EQ(logger.level(), Level::Debug);
  logger.debug("create called");
  logger.info("hello");
  EXPECT_EQ(env.err.str(), std::string(kTime) + " level=debug msg=\"create called\"\n" + std::string(kTime) +
                               " level=info msg=hello\n");
}

TEST_F(LoggerTest, TextFormTimeIsLocalWithOffset) {
  struct Case {
    sys_days day;
    std::chrono::seconds at;
    std::chrono::seconds offset;
    std::string time;
  };
  // Each expected time is the UTC time plus the offset: 12:20:40 at minus 3 h 30 min is 08:50:40,
  // and 23:59:59 on 28 February 2028 at +2h lands on 29 February, a leap day.
  const Case cases[] = {
      {sys_days{year{2026} / 12 / 16}, 12h + 20min + 40s, 0s, "2026-12-16T12:20:40Z"},
      {sys_days{year{2026} / 12 / 16}, 12h + 20min + 40s, 1h, "2026-12-16T13:20:40+01:00"},
      {sys_days{year{2026} / 12 / 16}, 12h + 20min + 40s, -5h, "2026-12-16T07:20:40-05:00"},
      {sys_days{year{2026} / 12 / 16}, 12h + 20min + 40s, 5h + 30min, "2026-12-16T17:50:40+05:30"},
      {sys_days{year{2026} / 12 / 16}, 12h + 20min + 40s, -(3h + 30min), "2026-12-16T08:50:40-03:30"},
      // The offset moves the date across midnight and the year end in both directions.
      {sys_days{year{2026} / 12 / 31}, 23h + 30min, 1h, "2027-01-01T00:30:00+01:00"},
      {sys_days{year{2027} / 1 / 1}, 2h + 5s, -5h, "2026-12-31T21:00:05-05:00"},
      {sys_days{year{2028} / 2 / 28}, 23h + 59min + 59s, 2h, "2028-02-29T01:59:59+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    env.err.str("");
    env.clock.current = c.day + c.at + 999ms;  // the fraction is dropped, not rounded
    env.clock.offset = c.offset;
    Logger logger = makeLogger();
    logger.setLevel(Level::Debug);
    logger.debug("x");
    EXPECT_EQ(env.err.str(), "time=\"" + c.time + "\" level=debug msg=x\n");
  }
}

TEST_F(LoggerTest, TextFormQuotesMessagesOutsideTheBareSet) {
  struct Case {
    std::string message;
    std::string written;  // what follows "level=info", up to the line break
  };
  // The first three messages consist of bare characters and stay unquoted; the empty one drops the
  // msg key altogether. The rest are quoted. The message with a NUL passes its length, since a
  // string built from the literal alone would end at the NUL.
  const Case cases[] = {
      {"hello", " msg=hello"},
      {"a/b-c.d_e@f^g+h", " msg=a/b-c.d_e@f^g+h"},
      {"ABC.xyz-0123456789", " msg=ABC.xyz-0123456789"},
      {"", ""},
      {"create called", " msg=\"create called\""},
      {"a=b", " msg=\"a=b\""},
      {"host:port", " msg=\"host:port\""},
      {"50%,~!", " msg=\"50%,~!\""},
      {"say \"hi\"", " msg=\"say \\\"hi\\\"\""},
      {"C:\\dir", " msg=\"C:\\\\dir\""},
      {"one\ntwo", " msg=\"one\\ntwo\""},
      {"a\tb", " msg=\"a\\tb\""},
      {"\r\a\b\f\v", " msg=\"\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), " msg=\"nul\\x00x\""},
      {"\x01\x1b\x1f\x7f", " msg=\"\\x01\\x1b\\x1f\\x7f\""},
      {"grüße", " msg=\"grüße\""},
      {"\xf0\x9f\x98\x80", " msg=\"\xf0\x9f\x98\x80\""},  // U+1F600, printable outside the BMP
      {"\xc2\x85", " msg=\"\\u0085\""},                   // C1 control
      {"\xc2\x9f\xc2\xa1", " msg=\"\\u009f\xc2\xa1\""},   // last C1 control, then an ordinary character
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       " msg=\"a\\u2028b\\u2029\""},
      {"bad\xff", " msg=\"bad\\xff\""},
      {"\xc0\xaf", " msg=\"\\xc0\\xaf\""},                    // overlong form of '/'
      {"\xe0\x80\xaf", " msg=\"\\xe0\\x80\\xaf\""},           // overlong three-byte form
      {"\xed\xa0\x80", " msg=\"\\xed\\xa0\\x80\""},           // encoded surrogate
      {"\xf4\x90\x80\x80", " msg=\"\\xf4\\x90\\x80\\x80\""},  // beyond U+10FFFF
      {"\xe2\x82z", " msg=\"\\xe2\\x82z\""},                  // truncated sequence
      {"\x80\xc3\xa9", " msg=\"\\x80\xc3\xa9\""},             // stray continuation byte, then a valid one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.message));
    env.err.str("");
    Logger logger = makeLogger();
    logger.info(c.message);
    EXPECT_EQ(env.err.str(), std::string(kTime) + " level=info" + c.written + "\n");
  }
}

TEST_F(LoggerTest, TerminalFormShowsColourLevelAndElapsedSeconds) {
  struct Case {
    Level level;
    std::chrono::seconds elapsed;
    std::string prefix;
  };
  const Case cases[] = {
      {Level::Debug, 0s, "\x1b[37mDEBU\x1b[0m[0000] "},      {Level::Info, 0s, "\x1b[36mINFO\x1b[0m[0000] "},
      {Level::Debug, 61s, "\x1b[37mDEBU\x1b[0m[0061] "},     {Level::Info, 61s, "\x1b[36mINFO\x1b[0m[0061] "},
      {Level::Debug, 12345s, "\x1b[37mDEBU\x1b[0m[12345] "},
  };
  env.errIsTerminal = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    env.err.str("");
    // The logger reads its start time when it is built, so the clock is set before that and moved
    // on afterwards.
    env.clock.current = sys_days{year{2026} / 12 / 16};
    Logger logger = makeLogger();
    logger.setLevel(Level::Debug);
    env.clock.current += c.elapsed + 999ms;  // partial seconds do not count
    env.clock.offset = 1h;                   // the zone plays no part in elapsed time
    if (c.level == Level::Debug) {
      logger.debug("create called");
    } else {
      logger.info("create called");
    }
    // The message has 13 characters, so 31 spaces fill it up to 44; the space before the line
    // break is added on top of that.
    EXPECT_EQ(env.err.str(), c.prefix + "create called" + std::string(31, ' ') + " \n");
  }
}

TEST_F(LoggerTest, TerminalFormPadsByCodePointsAndNeverTruncates) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::string fortyFour(44, 'm');
  // Padding counts code points, not bytes: "grüße" is 7 bytes in UTF-8 but 5 code points, which
  // leaves 39 spaces. At 44 or more there is no padding, just the closing space.
  const Case cases[] = {
      {"", std::string(44, ' ') + " "},
      {"say \"hi\"\tnow", "say \"hi\"\tnow" + std::string(32, ' ') + " "},  // written unquoted
      {"grüße", "grüße" + std::string(39, ' ') + " "},
      {fortyFour, fortyFour + " "},
      {fortyFour + "-and-more", fortyFour + "-and-more "},
  };
  env.errIsTerminal = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    env.err.str("");
    Logger logger = makeLogger();
    logger.info(c.message);
    EXPECT_EQ(env.err.str(), "\x1b[36mINFO\x1b[0m[0000] " + c.written + "\n");
  }
}

TEST_F(LoggerTest, TerminalDecisionIsMadeOnceAtTheFirstWrittenLine) {
  env.errIsTerminal = true;
  Logger logger = makeLogger();
  // A debug call at the default Info level returns before write, so the question is not asked yet.
  logger.debug("suppressed");
  EXPECT_EQ(terminalQueries, 0);

  logger.info("first");
  EXPECT_EQ(terminalQueries, 1);

  env.errIsTerminal = false;  // a later change is not seen: the first answer holds
  logger.setLevel(Level::Debug);
  logger.debug("second");
  logger.info("third");
  EXPECT_EQ(terminalQueries, 1);
  // Both "first" and "third" have 5 characters, hence 39 spaces; "second" has 6 and gets 38.
  const std::string pad(39, ' ');
  EXPECT_EQ(env.err.str(), "\x1b[36mINFO\x1b[0m[0000] first" + pad + " \n" +
                               "\x1b[37mDEBU\x1b[0m[0000] second" + std::string(38, ' ') + " \n" +
                               "\x1b[36mINFO\x1b[0m[0000] third" + pad + " \n");
}

TEST_F(LoggerTest, TerminalFormWithoutColourKeepsItsLayout) {
  env.errIsTerminal = true;
  Logger logger(
      env.err, env.clock, [this] { return env.errIsTerminal; }, false);
  logger.setLevel(Level::Debug);
  env.clock.current += 61s;
  logger.debug("create called");
  // An empty message still gets the full 44 spaces, so the line keeps its width.
  logger.info("");
  EXPECT_EQ(env.err.str(), "DEBU[0061] create called" + std::string(31, ' ') + " \n" + "INFO[0061] " +
                               std::string(44, ' ') + " \n");

  // The text form has no colour to leave out.
  env.err.str("");
  env.errIsTerminal = false;
  // Undoing the 61 s brings the clock back to the time in kTime. A second logger is needed because
  // the first one has already settled on the terminal form.
  env.clock.current -= 61s;
  Logger text(
      env.err, env.clock, [this] { return env.errIsTerminal; }, false);
  text.info("hello");
  EXPECT_EQ(env.err.str(), std::string(kTime) + " level=info msg=hello\n");
}

TEST_F(LoggerTest, TerminalFormEscapesLineBreaksAndControlsFromOutside) {
  env.errIsTerminal = true;
  Logger logger(
      env.err, env.clock, [this] { return env.errIsTerminal; }, false);
  logger.setLevel(Level::Debug);
  logger.debug(
      "response: HTTP/1.1 200 OK\r\nINFO[0000] forged; X: \x9b"
      "2J\xc2\x9b");
  logger.info("response body of 8 bytes\n");  // a final line feed of our own stays
  // The second message is 24 characters plus its kept line feed, 25 in all, so the 19 spaces of
  // padding follow the break. The first is longer than 44 and gets none.
  EXPECT_EQ(env.err.str(),
            "DEBU[0000] response: HTTP/1.1 200 OK\\x0d\\x0aINFO[0000] forged; X: \\x9b2J\\u009b \n"
            "INFO[0000] response body of 8 bytes\n" +
                std::string(19, ' ') + " \n");
}

TEST(ColourAllowed, NoColorWithAnyValueOrADumbTerminalTurnsItOff) {
  struct Case {
    std::map<std::string, std::string, std::less<>> variables;
    bool allowed;
  };
  // A non-empty NO_COLOR turns colour off, even "0" or "false", while TERM is compared with exact
  // case.
  const Case cases[] = {
      {{}, true},
      {{{"TERM", "xterm-256color"}}, true},
      {{{"TERM", "dumb"}}, false},
      {{{"TERM", "Dumb"}}, true},
      {{{"NO_COLOR", "1"}}, false},
      {{{"NO_COLOR", "0"}}, false},
      {{{"NO_COLOR", "false"}, {"TERM", "xterm"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.variables));
    system::FakeEnvironment fake;
    fake.variables = c.variables;
    EXPECT_EQ(colourAllowed(fake.environment().variable), c.allowed);
  }
}

TEST(FatalLineTest, StampsLocalDateAndTime) {
  struct Case {
    sys_days day;
    std::chrono::seconds at;
    std::chrono::seconds offset;
    std::string stamp;
  };
  // At -5h, 02:00 on 16 December becomes 21:00 on the 15th; the single-digit month and day in
  // March show the zero padding.
  const Case cases[] = {
      {sys_days{year{2026} / 12 / 16}, 12h + 20min + 40s, 0s, "2026/12/16 12:20:40 "},
      {sys_days{year{2026} / 3 / 5}, 1h + 2min + 3s, 0s, "2026/03/05 01:02:03 "},
      {sys_days{year{2026} / 12 / 31}, 23h + 30min, 1h, "2027/01/01 00:30:00 "},
      {sys_days{year{2026} / 12 / 16}, 2h, -5h, "2026/12/15 21:00:00 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    system::FakeEnvironment env;
    env.clock.current = c.day + c.at + 500ms;
    env.clock.offset = c.offset;
    writeFatalLine(env.err, env.clock, "error: open .vexaconfig: no such file or directory");
    EXPECT_EQ(env.err.str(), c.stamp + "error: open .vexaconfig: no such file or directory\n");
  }
}

TEST(FatalLineTest, MessageIsWrittenAsIs) {
  system::FakeEnvironment env;
  writeFatalLine(env.err, env.clock, "a \"quoted\"\tvalue");
  // No clock is set here, so the stamp shows the time the fake starts with. Quotes and a tab pass
  // through unchanged.
  EXPECT_EQ(env.err.str(), "2026/12/16 00:00:00 a \"quoted\"\tvalue\n");
}

TEST(FatalLineTest, LineBreaksAndControlsInTheMessageAreEscaped) {
  system::FakeEnvironment env;
  // The line feed would otherwise start a second line that looks like a genuine stamped one.
  writeFatalLine(env.err, env.clock, "error: open a\n2026/12/16 00:00:00 forged\x9b: no such file");
  EXPECT_EQ(env.err.str(),
            "2026/12/16 00:00:00 error: open a\\x0a2026/12/16 00:00:00 forged\\x9b: no such file\n");
}

}  // namespace
}  // namespace vexa::log
