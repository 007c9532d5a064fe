#include "platform/log/logger.h"

#include <cstdio>
#include <string>
#include <utility>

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
  const long long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text + buffer;
}

// Decodes one UTF-8 sequence at the start of text. Returns its length and sets codePoint, or returns 0 when
// the first byte does not begin a valid sequence (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3f);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  codePoint = value;
  return length;
}

bool isBare(std::string_view value) {
  for (const char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._/@^+").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

// Double-quoted with the escapes a reader of string literals expects, so any byte sequence stays on one line.
std::string quote(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    char32_t cp = 0;
    const std::size_t length = decodeUtf8(value, cp);
    if (length == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(value[0]), 2);
      value.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          appendHex(out, "\\x", static_cast<unsigned>(cp), 2);
        } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
          appendHex(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          out.append(value.substr(0, length));
        }
    }
    value.remove_prefix(length);
  }
  return out + "\"";
}

std::string formatValue(std::string_view value) { return isBare(value) ? std::string(value) : quote(value); }

// Characters as a terminal shows them: one per code point, one per byte that is not valid UTF-8.
std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    char32_t ignored;
    const std::size_t length = decodeUtf8(text, ignored);
    text.remove_prefix(length == 0 ? 1 : length);
    ++count;
  }
  return count;
}

constexpr std::size_t kTerminalMessageWidth = 44;

}  // namespace

Logger::Logger(std::ostream& err, const system::Clock& clock, std::function<bool()> errIsTerminal)
    : err_(err), clock_(clock), errIsTerminal_(std::move(errIsTerminal)), start_(clock.now()) {}

void Logger::debug(std::string_view message) {
  if (level_ == Level::Debug) write(Level::Debug, message);
}

void Logger::info(std::string_view message) { write(Level::Info, message); }

void Logger::write(Level level, std::string_view message) {
  if (!terminal_) terminal_ = errIsTerminal_ && errIsTerminal_();
  const bool isDebug = level == Level::Debug;
  std::string line;
  if (*terminal_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_).count();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "\x1b[%dm%s\x1b[0m[%04lld] ", isDebug ? 37 : 36,
                  isDebug ? "DEBU" : "INFO", static_cast<long long>(elapsed));
    line = prefix;
    line += message;
    const std::size_t width = codePointCount(message);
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

void writeFatalLine(std::ostream& err, const system::Clock& clock, std::string_view message) {
  const LocalTime t = localTime(clock);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d/%02u/%02u %02ld:%02ld:%02ld ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line = stamp;
  line += message;
  line += '\n';
  err.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace vexa::log
