/*
 * Turns a record into compact JSON by walking the fields its schema declares. writeJsonRecord
 * wraps the record and its RecordInfo in a RecordRef and passes it to one JsonWriter; for a field
 * that is not omitted, visitField picks the overload for the field's kind, and nested records,
 * optionals and lists call back into the same overload set. Output goes to one string in the order
 * of the walk, so separators must be decided before the value behind them is written.
 */
#include <array>
#include <charconv>
#include <cstdint>

#include "platform/codec/base64.h"
#include "platform/codec/escape.h"
#include "platform/codec/json.h"
#include "platform/codec/visit.h"
#include "platform/text/quote.h"

namespace vexa::codec {
namespace {

// ASCII bytes that stand in a string as they are.
constexpr std::array<bool, 128> safeAsciiTable() {
  // 0x7f stays true: JSON demands escapes only for the quote, the backslash and bytes below 0x20.
  std::array<bool, 128> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
  return table;
}
constexpr auto kSafeAscii = safeAsciiTable();

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kSafeAscii[c]) {
        ++i;
        continue;
      }
      flush();
      if (const std::string_view escape = shortEscape(c); !escape.empty()) {
        out += escape;
      } else {  // other controls and the characters that could end an HTML script block
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    const auto decoded = text::decodeUtf8(text.substr(i));
    if (!decoded) {
      flush();
      out += "\\ufffd";
      // One byte is skipped, not the rest of the text, so decoding resumes at the very next byte
      // and valid characters after a bad one survive.
      run = ++i;
    } else if (decoded->codePoint == 0x2028 || decoded->codePoint == 0x2029) {
      // Line and paragraph separators end a line in script source.
      flush();
      out += decoded->codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      run = i += decoded->length;
    } else {
      i += decoded->length;
    }
  }
  flush();
  out += '"';
}

template <class Int>
void appendInteger(std::string& out, Int value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Appends a field's value; a record's members in field order, embedded parts at the parent's level, and
// nothing at all for fields left out when empty.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void operator()(const std::string* text) { appendString(out_, *text); }
  void operator()(const std::int32_t* number) { appendInteger(out_, *number); }
  void operator()(const std::int64_t* number) { appendInteger(out_, *number); }
  void operator()(const bool* flag) { out_ += *flag ? "true" : "false"; }
  void operator()(const std::vector<std::string>* list) {
    out_ += '[';
    for (std::size_t j = 0; j < list->size(); ++j) {
      if (j > 0) out_ += ',';
      appendString(out_, (*list)[j]);
    }
    out_ += ']';
  }
  void operator()(const std::vector<std::uint8_t>* bytes) {
    out_ += '"';
    out_ += encodeBase64(*bytes);  // the base64 alphabet needs no escaping
    out_ += '"';
  }
  void operator()(const TextMap* map) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, text] : *map) {
      if (!first) out_ += ',';
      first = false;
      appendString(out_, key);
      out_ += ':';
      appendString(out_, text);
    }
    out_ += '}';
  }
  void operator()(const Time* time) {
    if (time->isZero()) {
      out_ += "null";
      return;
    }
    out_ += '"';
    out_ += formatTime(*time);  // digits, dashes, colons and letters only
    out_ += '"';
  }
  template <class T>
  void operator()(const std::optional<T>* optional) {
    if (*optional) {
      (*this)(&**optional);
    } else {
      out_ += "null";
    }
  }
  void operator()(RecordRef<const void*> nested) {
    out_ += '{';
    bool first = true;
    forEachField(nested.info, nested.record, [&](const FieldInfo& field, const void* value) {
      // This test comes before the comma, so a field left out leaves no stray separator, even when
      // it is the first.
      if (omitted(field, value)) return;
      if (!first) out_ += ',';
      first = false;
      appendString(out_, field.key);
      out_ += ':';
      visitField(field, value, *this);
    });
    out_ += '}';
  }
  void operator()(OptionalRecordRef<const void*> optional) {
    if (optional.present()) {
      (*this)(optional.get());
    } else {
      out_ += "null";
    }
  }
  void operator()(RecordListRef<const void*> list) {
    if (!list.present()) {
      out_ += "null";
      return;
    }
    out_ += '[';
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (j > 0) out_ += ',';
      (*this)(list[j]);
    }
    out_ += ']';
  }
  void operator()(EmbeddedRef<const void*>) {}  // forEachField resolves embedded parts

 private:
  std::string& out_;
};

}  // namespace

// info must describe the actual type of record, since its accessors cast the untyped pointer
// without a check.
std::string writeJsonRecord(const RecordInfo& info, const void* record) {
  std::string out;
  out.reserve(256);
  JsonWriter writer(out);
  writer(RecordRef<const void*>{info, record});
  return out;
}

}  // namespace vexa::codec
