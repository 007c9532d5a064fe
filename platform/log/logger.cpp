/*
 * Formats a message into a finished log line and passes that line to the stream in one write call.
 * Logger::write chooses between two forms: a padded line with elapsed seconds for a terminal, and
 * key=value text with a local timestamp elsewhere. The terminal question is asked at the first
 * line that gets written and its answer is kept in terminal_, so one instance does not change form
 * midway. writeFatalLine needs no Logger; it shares localTime with the text form and escapes
 * control characters as the terminal form does.
 */
#include "platform/log/logger.h"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/text/controls.h"
#include "platform/text/quote.h"

namespace vexa::log {

namespace {

struct LocalTime {
  int year;
  unsigned month, day;
  long hour, minute, second;
  std::chrono::seconds offset;
};

LocalTime localTime(const system::Clock& clock) {
  using namespace std::chrono;
  const auto now = clock.now();
  const seconds offset = clock.utcOffset(now);
  // Adding the offset before splitting into day and time lets the date roll over with the hour:
  // 23:30 UTC on 31 December at +1h becomes 00:30 on 1 January.
  const auto local = floor<seconds>(now) + offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  return LocalTime{static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()),
                   static_cast<long>(time.hours().count()),
                   static_cast<long>(time.minutes().count()),
                   static_cast<long>(time.seconds().count()),
                   offset};
}

// RFC 3339 at whole seconds; the offset keeps hours and minutes only, and UTC is written as "Z".
std::string rfc3339(const LocalTime& t) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string text = buffer;
  const long long offsetMinutes = t.offset.count() / 60;
  if (offsetMinutes == 0) return text + "Z";
  // The sign is taken off first, since / and % on a negative count would both give negative parts:
  // -12600 s is -210 minutes, written as -03:30.
  const long long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text + buffer;
}

bool isBare(std::string_view value) {
  for (const char c : value) {
    // Space, ':' and '=' are outside the set, so a timestamp ends up quoted.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._/@^+").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

std::string formatValue(std::string_view value) {
  return isBare(value) ? std::string(value) : text::quoteWord(value);
}

constexpr std::size_t kTerminalMessageWidth = 44;

}  // namespace

Logger::Logger(std::ostream& err, const system::Clock& clock, std::function<bool()> errIsTerminal,
               bool colour)
    : err_(err),
      clock_(clock),
      errIsTerminal_(std::move(errIsTerminal)),
      colour_(colour),
      start_(clock.now()) {}

void Logger::debug(std::string_view message) {
  // Filtering before write keeps a suppressed line from triggering the terminal question.
  if (level_ == Level::Debug) write(Level::Debug, message);
}

void Logger::info(std::string_view message) { write(Level::Info, message); }

void Logger::write(Level level, std::string_view message) {
  // An empty errIsTerminal_ counts as no terminal, because calling an empty std::function throws.
  if (!terminal_) terminal_ = errIsTerminal_ && errIsTerminal_();
  const bool isDebug = level == Level::Debug;
  std::string line;
  if (*terminal_) {
    // Four digits are a minimum width: 61 shows as 0061 and 12345 keeps its five.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_).count();
    char prefix[64];
    if (colour_) {
      std::snprintf(prefix, sizeof prefix, "\x1b[%dm%s\x1b[0m[%04lld] ", isDebug ? 37 : 36,
                    isDebug ? "DEBU" : "INFO", static_cast<long long>(elapsed));
    } else {
      std::snprintf(prefix, sizeof prefix, "%s[%04lld] ", isDebug ? "DEBU" : "INFO",
                    static_cast<long long>(elapsed));
    }
    line = prefix;
    // Text from outside (a path, a server's reason phrase or header) must not start a line of its own nor
    // steer the terminal; a final line feed of our own messages stays as it was.
    const bool finalLineFeed = !message.empty() && message.back() == '\n';
    const std::string shown =
        text::escapeLineControls(message.substr(0, message.size() - (finalLineFeed ? 1 : 0))) +
        (finalLineFeed ? "\n" : "");
    line += shown;
    const std::size_t width = text::codePointCount(shown);
    // The comparison also guards the unsigned subtraction, which would wrap for a longer message.
    if (width < kTerminalMessageWidth) line.append(kTerminalMessageWidth - width, ' ');
    line += " \n";
  } else {
    line = "time=" + formatValue(rfc3339(localTime(clock_)));
    line += isDebug ? " level=debug" : " level=info";
    if (!message.empty()) {
      line += " msg=";
      line += formatValue(message);
    }
    line += '\n';
  }
  err_.write(line.data(), static_cast<std::streamsize>(line.size()));
}

bool colourAllowed(const std::function<std::string(std::string_view)>& variable) {
  return variable("NO_COLOR").empty() && variable("TERM") != "dumb";
}

void writeFatalLine(std::ostream& err, const system::Clock& clock, std::string_view message) {
  const LocalTime t = localTime(clock);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d/%02u/%02u %02ld:%02ld:%02ld ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line = stamp;
  // Here a final line feed in the message is escaped too, unlike in the terminal form.
  line += text::escapeLineControls(message);
  line += '\n';
  err.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace vexa::log
