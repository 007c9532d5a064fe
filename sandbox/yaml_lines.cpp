/*
 * Renders a record as YAML lines by walking the field descriptions of the codec instead of knowing
 * any record type. appendYaml flattens the record, skips omitted fields and picks a spelling by
 * field kind; nested records recurse through appendSection, and list items are rendered apart and
 * then shifted into place. All of them append to one vector of lines, whose growth also tells
 * whether a nested record showed anything. Text values go through yamlText, which quotes those
 * that would not read back as the same text.
 */
#include "sandbox/yaml_lines.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "platform/codec/base64.h"
#include "platform/codec/time.h"
#include "platform/codec/yaml_scalar.h"
#include "platform/text/ascii.h"

namespace vexa::sandbox {

namespace {

// Would a plain scalar with this spelling read back as this very text?
bool needsQuotes(std::string_view text) {
  // An empty plain scalar would read back as null, not as an empty text.
  if (text.empty()) return true;
  if (codec::typePlainScalar(text).type != codec::PlainScalar::Type::Text) return true;
  // The older booleans, which some readers still take as such.
  static constexpr std::array<std::string_view, 7> kOldBooleans{"y", "n", "yes", "no", "on", "off", "~"};
  // Compared in lower case, so "Yes" and "NO" are quoted too.
  if (std::find(kOldBooleans.begin(), kOldBooleans.end(), text::lowerAscii(text)) != kOldBooleans.end())
    return true;
  // Characters that mean something to YAML at the start of a scalar, and the space, which a reader
  // would strip. This is stricter than YAML needs: "-x" is quoted although it could stand plain.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(text.front()) != std::string_view::npos) return true;
  if (text.back() == ' ' || text.back() == ':') return true;
  // Colon and hash matter only next to a space: "a: b" would become a mapping and "a #b" would
  // lose its end as a comment, while "a:b" and "a#b" stay plain.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  // Taken as unsigned char because bytes of UTF-8 from 0x80 up would be negative in a signed char
  // and pass for control characters.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// In double quotes a newline becomes the two characters \n, so a text value never spreads over
// more than one entry of the vector.
std::string yamlText(std::string_view text) {
  if (!needsQuotes(text)) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for the backslash, the x, two hex digits and the terminating null: byte 0x1b
          // becomes \x1b.
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The zero time stands for no time and prints as null.
std::string yamlTime(const codec::Time& time) {
  return time.isZero() ? std::string("null") : yamlText(codec::formatTime(time));
}

// Declared ahead because appendSection and appendYaml call each other.
void appendYaml(const codec::RecordInfo& info, const void* record, std::size_t indent,
                std::vector<std::string>& lines);

// A nested record as an indented section, or {} when it has nothing to show.
void appendSection(const std::string& head, const codec::RecordInfo& info, const void* record,
                   std::size_t indent, std::vector<std::string>& lines) {
  const std::size_t before = lines.size();
  lines.push_back(head);
  appendYaml(info, record, indent + 2, lines);
  // No line was added after the head, so the head is still the last one: "spec:" becomes "spec:
  // {}". Left bare, it would read as null.
  if (lines.size() == before + 1) lines.back() += " {}";
}

void appendYaml(const codec::RecordInfo& info, const void* record, std::size_t indent,
                std::vector<std::string>& lines) {
  const std::string pad(indent, ' ');
  // flatten takes a mutable pointer, hence the const_cast; the values below are read through
  // pointers to const.
  for (const codec::BoundField& field : codec::flatten(info, const_cast<void*>(record))) {
    // Omitted fields leave no line at all, so a record can come out empty; appendSection and the
    // list case below both provide for that.
    if (codec::omitted(*field.info, field.target)) continue;
    const std::string head = pad + std::string(field.info->key) + ":";
    switch (field.info->kind) {
      case codec::Kind::Text:
        lines.push_back(head + " " + yamlText(*static_cast<const std::string*>(field.target)));
        break;
      case codec::Kind::Int32:
        lines.push_back(head + " " + std::to_string(*static_cast<const std::int32_t*>(field.target)));
        break;
      case codec::Kind::Int64:
        lines.push_back(head + " " + std::to_string(*static_cast<const std::int64_t*>(field.target)));
        break;
      case codec::Kind::Bool:
        lines.push_back(head + (*static_cast<const bool*>(field.target) ? " true" : " false"));
        break;
      case codec::Kind::TextSequence: {
        const auto& list = *static_cast<const codec::TextList*>(field.target);
        // An absent list and an empty one are kept apart, as null and [].
        if (!list) {
          lines.push_back(head + " null");
        } else if (list->empty()) {
          lines.push_back(head + " []");
        } else {
          lines.push_back(head);
          // The dashes stand in the key's own column, which YAML allows for a sequence inside a
          // mapping.
          for (const std::string& item : *list) lines.push_back(pad + "- " + yamlText(item));
        }
        break;
      }
      case codec::Kind::ByteSequence: {
        const auto& bytes = *static_cast<const codec::Bytes*>(field.target);
        // Present but empty bytes encode to an empty text, which yamlText writes as \"\", distinct
        // from null.
        lines.push_back(head + " " + (bytes ? yamlText(codec::encodeBase64(*bytes)) : std::string("null")));
        break;
      }
      case codec::Kind::Record:
      case codec::Kind::Embedded:  // flatten has resolved these already
        appendSection(head, field.info->nested(), field.target, indent, lines);
        break;
      case codec::Kind::TextMapping: {
        const auto& map = *static_cast<const codec::TextMap*>(field.target);
        if (map.empty()) {
          lines.push_back(head + " {}");
          break;
        }
        lines.push_back(head);
        for (const auto& [key, text] : map)
          lines.push_back(pad + "  " + yamlText(key) + ": " + yamlText(text));
        break;
      }
      case codec::Kind::RecordList: {
        const codec::Slots& slots = *field.info->slots;
        if (!slots.present(field.target)) {
          lines.push_back(head + " null");
          break;
        }
        const std::size_t count = slots.count(field.target);
        if (count == 0) {
          lines.push_back(head + " []");
          break;
        }
        lines.push_back(head);
        for (std::size_t i = 0; i < count; ++i) {
          // Each item is rendered at indent 0 into its own vector, then its first line gets "- "
          // and the others two spaces. An item of "name: a" and "port: 1" becomes "- name: a" and
          // "  port: 1"; deeper lines keep their relative indent, since every line moves by the
          // same width.
          std::vector<std::string> item;
          appendYaml(field.info->nested(), slots.item(field.target, i), 0, item);
          // Without this an item with no visible fields would vanish and the list would seem
          // shorter than it is.
          if (item.empty()) item.push_back("{}");
          for (std::size_t j = 0; j < item.size(); ++j)
            lines.push_back(pad + (j == 0 ? "- " : "  ") + item[j]);
        }
        break;
      }
      case codec::Kind::OptionalRecord:
        if (field.info->slots->present(field.target)) {
          // An optional record is reached as slot 0, and only after present has confirmed it.
          appendSection(head, field.info->nested(), field.info->slots->item(field.target, 0), indent, lines);
        } else {
          lines.push_back(head + " null");
        }
        break;
      case codec::Kind::OptionalInt64: {
        const auto& number = *static_cast<const std::optional<std::int64_t>*>(field.target);
        lines.push_back(head + " " + (number ? std::to_string(*number) : std::string("null")));
        break;
      }
      case codec::Kind::OptionalBool: {
        const auto& flag = *static_cast<const std::optional<bool>*>(field.target);
        // Emptiness is tested first, because reading an empty optional is undefined.
        lines.push_back(head + (!flag ? " null" : *flag ? " true" : " false"));
        break;
      }
      case codec::Kind::Time:
        lines.push_back(head + " " + yamlTime(*static_cast<const codec::Time*>(field.target)));
        break;
      case codec::Kind::OptionalTime: {
        const auto& time = *static_cast<const std::optional<codec::Time>*>(field.target);
        // An empty optional and a zero time both end up as null.
        lines.push_back(head + " " + (time ? yamlTime(*time) : std::string("null")));
        break;
      }
    }
  }
}

}  // namespace

// `record` must point to an object of the type that `info` describes: the fields are reached by
// unchecked casts. The lines carry no line ends, and the result is empty when every field is
// omitted.
std::vector<std::string> writeYamlLines(const codec::RecordInfo& info, const void* record) {
  std::vector<std::string> lines;
  appendYaml(info, record, 0, lines);
  return lines;
}

}  // namespace vexa::sandbox
