/*
 * Turns a record into YAML lines by walking its schema. For each field that is not omitted,
 * members hands visitField a fresh YamlWriter with the key and indentation, and the call operator
 * for the value's kind appends lines to one shared vector. Nested records recurse through members
 * two columns deeper, while a record in a list is first written at indentation 0 into its own
 * vector and then prefixed. Texts, map keys, base64 and times go through yamlText, which quotes
 * when needsQuotes finds that the plain spelling would not survive reading.
 */
#include "platform/codec/yaml_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "platform/codec/base64.h"
#include "platform/codec/escape.h"
#include "platform/codec/visit.h"
#include "platform/codec/yaml_scalar.h"
#include "platform/text/ascii.h"

namespace vexa::codec {
namespace {

// Would a plain scalar with this spelling read back as this very text?
bool needsQuotes(std::string_view text) {
  if (text.empty()) return true;
  // Catches texts that spell a value of another type: "10.10" unquoted would not come back as
  // text.
  if (typePlainScalar(text).type != PlainScalar::Type::Text) return true;
  // The older booleans, which some readers still take as such.
  static constexpr std::array<std::string_view, 7> kOldBooleans{"y", "n", "yes", "no", "on", "off", "~"};
  // Compared in lower case, so "Yes" and "OFF" are caught as well.
  if (std::find(kOldBooleans.begin(), kOldBooleans.end(), text::lowerAscii(text)) != kOldBooleans.end())
    return true;
  // The empty text has returned above, so front() and back() are valid. Only the first character
  // is tested here: "* * * * *" is quoted, "0 2 * * *" stays plain.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(text.front()) != std::string_view::npos) return true;
  if (text.back() == ' ' || text.back() == ':') return true;
  // Inside a plain scalar ": " would split off a key and " #" would begin a comment.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  // The parameter is unsigned so that UTF-8 bytes from 0x80 up do not count as negative and hence
  // as control characters; "grüße" stays plain.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string yamlText(std::string_view text) {
  if (!needsQuotes(text)) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    if (const std::string_view escape = shortEscape(c); !escape.empty()) {
      out += escape;
    } else if (c < 0x20 || c == 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Appends the lines of one field: `head` is its indented "key:", `pad` the indentation of its key.
class YamlWriter {
 public:
  YamlWriter(std::vector<std::string>& lines, std::string pad, std::string head)
      : lines_(lines), pad_(std::move(pad)), head_(std::move(head)) {}

  // The fields of a record, each at the given indentation.
  static void members(const RecordInfo& info, const void* record, std::size_t indent,
                      std::vector<std::string>& lines) {
    const std::string pad(indent, ' ');
    forEachField(info, record, [&](const FieldInfo& field, const void* value) {
      if (omitted(field, value)) return;
      visitField(field, value, YamlWriter(lines, pad, pad + std::string(field.key) + ":"));
    });
  }

  void operator()(const std::string* text) { sameLine(yamlText(*text)); }
  void operator()(const std::int32_t* number) { sameLine(std::to_string(*number)); }
  void operator()(const std::int64_t* number) { sameLine(std::to_string(*number)); }
  void operator()(const bool* flag) { sameLine(*flag ? "true" : "false"); }
  void operator()(const std::vector<std::string>* list) {
    // A key with nothing after it would read as null, so an empty list needs its own spelling.
    if (list->empty()) return sameLine("[]");
    lines_.push_back(head_);
    for (const std::string& item : *list) lines_.push_back(pad_ + "- " + yamlText(item));
  }
  // Base64 needs the quoting test too, since three bytes can encode to "null" or "1234".
  void operator()(const std::vector<std::uint8_t>* bytes) { sameLine(yamlText(encodeBase64(*bytes))); }
  void operator()(const TextMap* map) {
    if (map->empty()) return sameLine("{}");
    lines_.push_back(head_);
    for (const auto& [key, text] : *map)
      lines_.push_back(pad_ + "  " + yamlText(key) + ": " + yamlText(text));
  }
  void operator()(const Time* time) {
    // This null bypasses yamlText, which would quote it into a text.
    sameLine(time->isZero() ? std::string("null") : yamlText(formatTime(*time)));
  }
  template <class T>
  void operator()(const std::optional<T>* optional) {
    if (!*optional) return sameLine("null");
    (*this)(&**optional);
  }
  // A nested record as an indented section, or {} when it has nothing to show.
  void operator()(RecordRef<const void*> nested) {
    // If members adds nothing, only the head line was pushed, and it becomes "key: {}".
    const std::size_t before = lines_.size();
    lines_.push_back(head_);
    members(nested.info, nested.record, pad_.size() + 2, lines_);
    if (lines_.size() == before + 1) lines_.back() += " {}";
  }
  void operator()(OptionalRecordRef<const void*> optional) {
    if (!optional.present()) return sameLine("null");
    (*this)(optional.get());
  }
  void operator()(RecordListRef<const void*> list) {
    if (!list.present()) return sameLine("null");
    if (list.size() == 0) return sameLine("[]");
    lines_.push_back(head_);
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::vector<std::string> item;
      members(list.info, list[i].record, 0, item);
      // Without this an element whose fields are all omitted would vanish and the list would read
      // back shorter.
      if (item.empty()) item.push_back("{}");
      for (std::size_t j = 0; j < item.size(); ++j) lines_.push_back(pad_ + (j == 0 ? "- " : "  ") + item[j]);
    }
  }
  void operator()(EmbeddedRef<const void*>) {}  // forEachField resolves embedded parts

 private:
  // The value on the key's line.
  void sameLine(const std::string& scalar) { lines_.push_back(head_ + " " + scalar); }

  // Borrowed from the caller and shared with nested writers, so it must outlive them.
  std::vector<std::string>& lines_;
  std::string pad_;
  std::string head_;
};

}  // namespace

std::vector<std::string> writeYamlLines(const RecordInfo& info, const void* record) {
  std::vector<std::string> lines;
  YamlWriter::members(info, record, 0, lines);
  return lines;
}

}  // namespace vexa::codec
