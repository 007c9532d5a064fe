#include "platform/codec/bind.h"

#include <charconv>
#include <limits>

#include "platform/codec/base64.h"
#include "platform/text/ascii.h"

namespace vexa::codec {
namespace {

std::string valueKind(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return "bool";
    case JsonValue::Type::Number:
      return "number " + value.text;
    case JsonValue::Type::String:
      return "string";
    case JsonValue::Type::Array:
      return "array";
    case JsonValue::Type::Object:
      return "object";
  }
  return "value";
}

std::string typeName(const FieldInfo& field) {
  switch (field.kind) {
    case Kind::Text:
      return "string";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Bool:
      return "bool";
    case Kind::TextSequence:
      return "[]string";
    case Kind::ByteSequence:
      return "[]uint8";
    case Kind::Record:
    case Kind::Embedded:
    case Kind::OptionalRecord:
      return std::string(field.nested().name);
    case Kind::TextMapping:
      return "map[string]string";
    case Kind::RecordList:
      return "[]" + std::string(field.nested().name);
    case Kind::OptionalInt64:
      return "int64";
    case Kind::OptionalBool:
      return "bool";
    case Kind::Time:
    case Kind::OptionalTime:
      return "Time";
  }
  return "value";
}

// Remembers the first misfit of a whole read.
struct Misfits {
  std::optional<std::string> first;
  void add(std::string text) {
    if (!first) first = std::move(text);
  }
};

// An integer literal: no fraction and no exponent, within the field's range.
template <class Int>
bool readInteger(const JsonValue& value, Int& out) {
  if (value.type != JsonValue::Type::Number) return false;
  const std::string& literal = value.text;
  if (literal.find_first_of(".eE") != std::string::npos) return false;
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  if (error != std::errc() || end != literal.data() + literal.size()) return false;
  if (parsed < std::numeric_limits<Int>::min() || parsed > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(parsed);
  return true;
}

void bindObject(const JsonValue& value, const RecordInfo& info, void* record, Misfits& misfits);

// A time is RFC 3339 text. Anything else is reported and gives nothing.
template <class Misfit>
std::optional<Time> readTime(const JsonValue& value, Misfits& misfits, const Misfit& misfit) {
  if (value.type != JsonValue::Type::String) {
    misfit();
    return std::nullopt;
  }
  std::optional<Time> parsed = parseTime(value.text);
  if (!parsed) misfits.add("parsing time \"" + value.text + "\": not an RFC 3339 date and time");
  return parsed;
}

void bindField(const JsonValue& value, const RecordInfo& owner, const BoundField& field, Misfits& misfits) {
  const auto misfit = [&] {
    misfits.add("cannot unmarshal " + valueKind(value) + " into field " + std::string(owner.name) + "." +
                std::string(field.info->key) + " of type " + typeName(*field.info));
  };
  const bool isNull = value.type == JsonValue::Type::Null;
  switch (field.info->kind) {
    case Kind::Text:
      if (value.type == JsonValue::Type::String) {
        *static_cast<std::string*>(field.target) = value.text;
      } else if (!isNull) {
        misfit();
      }
      return;
    case Kind::Int32:
      if (!isNull && !readInteger(value, *static_cast<std::int32_t*>(field.target))) misfit();
      return;
    case Kind::Int64:
      if (!isNull && !readInteger(value, *static_cast<std::int64_t*>(field.target))) misfit();
      return;
    case Kind::Bool:
      if (value.type == JsonValue::Type::Bool) {
        *static_cast<bool*>(field.target) = value.boolean;
      } else if (!isNull) {
        misfit();
      }
      return;
    case Kind::TextSequence: {
      auto& list = *static_cast<TextList*>(field.target);
      if (isNull) {
        list.reset();
      } else if (value.type != JsonValue::Type::Array) {
        misfit();
      } else {
        std::vector<std::string> items;
        items.reserve(value.items.size());
        for (const JsonValue& item : value.items) {
          items.emplace_back(item.type == JsonValue::Type::String ? item.text : std::string());
          if (item.type != JsonValue::Type::String && item.type != JsonValue::Type::Null) {
            misfits.add("cannot unmarshal " + valueKind(item) + " into field " + std::string(owner.name) +
                        "." + std::string(field.info->key) + " of type string");
          }
        }
        list = std::move(items);
      }
      return;
    }
    case Kind::ByteSequence: {
      auto& bytes = *static_cast<Bytes*>(field.target);
      if (isNull) {
        bytes.reset();
      } else if (value.type != JsonValue::Type::String) {
        misfit();
      } else {
        auto decoded = decodeBase64(value.text);
        if (auto* data = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
          bytes = std::move(*data);
        } else {
          misfits.add("illegal base64 data at input byte " +
                      std::to_string(std::get<Base64Error>(decoded).offset));
        }
      }
      return;
    }
    case Kind::Record:
      if (value.type == JsonValue::Type::Object) {
        bindObject(value, field.info->nested(), field.target, misfits);
      } else if (!isNull) {
        misfit();
      }
      return;
    case Kind::TextMapping: {
      auto& map = *static_cast<TextMap*>(field.target);
      if (isNull) {
        map.clear();
      } else if (value.type != JsonValue::Type::Object) {
        misfit();
      } else {
        // Entries are added to those already there, as for the members of a record.
        for (const auto& [key, entry] : value.members) {
          if (entry.type == JsonValue::Type::String || entry.type == JsonValue::Type::Null) {
            map[key] = entry.text;
          } else {
            misfits.add("cannot unmarshal " + valueKind(entry) + " into field " + std::string(owner.name) +
                        "." + std::string(field.info->key) + " of type string");
          }
        }
      }
      return;
    }
    case Kind::RecordList: {
      const Slots& slots = *field.info->slots;
      if (isNull) {
        slots.reset(field.target);
      } else if (value.type != JsonValue::Type::Array) {
        misfit();
      } else {
        const RecordInfo& item = field.info->nested();
        slots.fill(field.target, value.items.size());
        for (std::size_t j = 0; j < value.items.size(); ++j) {
          const JsonValue& element = value.items[j];
          if (element.type == JsonValue::Type::Object) {
            bindObject(element, item, slots.at(field.target, j), misfits);
          } else if (element.type != JsonValue::Type::Null) {
            misfits.add("cannot unmarshal " + valueKind(element) + " into field " + std::string(owner.name) +
                        "." + std::string(field.info->key) + " of type " + std::string(item.name));
          }
        }
      }
      return;
    }
    case Kind::OptionalRecord: {
      const Slots& slots = *field.info->slots;
      if (isNull) {
        slots.reset(field.target);
      } else if (value.type != JsonValue::Type::Object) {
        misfit();
      } else {
        slots.fill(field.target, 1);
        bindObject(value, field.info->nested(), slots.at(field.target, 0), misfits);
      }
      return;
    }
    case Kind::OptionalInt64: {
      auto& number = *static_cast<std::optional<std::int64_t>*>(field.target);
      std::int64_t read = 0;
      if (isNull) {
        number.reset();
      } else if (readInteger(value, read)) {
        number = read;
      } else {
        misfit();
      }
      return;
    }
    case Kind::OptionalBool: {
      auto& flag = *static_cast<std::optional<bool>*>(field.target);
      if (isNull) {
        flag.reset();
      } else if (value.type == JsonValue::Type::Bool) {
        flag = value.boolean;
      } else {
        misfit();
      }
      return;
    }
    case Kind::Time: {
      auto& time = *static_cast<Time*>(field.target);
      if (isNull) {
        time = Time{};
      } else if (const std::optional<Time> read = readTime(value, misfits, misfit)) {
        time = *read;
      }
      return;
    }
    case Kind::OptionalTime: {
      auto& time = *static_cast<std::optional<Time>*>(field.target);
      if (isNull) {
        time.reset();
      } else if (const std::optional<Time> read = readTime(value, misfits, misfit)) {
        time = *read;
      }
      return;
    }
    case Kind::Embedded:
      return;  // resolved by flatten
  }
}

void bindObject(const JsonValue& value, const RecordInfo& info, void* record, Misfits& misfits) {
  const std::vector<BoundField> fields = flatten(info, record);
  for (const auto& [key, member] : value.members) {
    if (const BoundField* field = matchKey(fields, key)) bindField(member, info, *field, misfits);
  }
}

}  // namespace

const BoundField* matchKey(const std::vector<BoundField>& fields, std::string_view key) {
  for (const BoundField& field : fields) {
    if (field.info->key == key) return &field;
  }
  for (const BoundField& field : fields) {
    if (text::equalIgnoringAsciiCase(field.info->key, key)) return &field;
  }
  return nullptr;
}

const FieldInfo* matchField(const std::vector<const FieldInfo*>& fields, std::string_view key) {
  for (const FieldInfo* field : fields) {
    if (field->key == key) return field;
  }
  for (const FieldInfo* field : fields) {
    if (text::equalIgnoringAsciiCase(field->key, key)) return field;
  }
  return nullptr;
}

std::optional<std::string> bindRecord(const JsonValue& value, const RecordInfo& info, void* record) {
  if (value.type == JsonValue::Type::Null) return std::nullopt;
  if (value.type != JsonValue::Type::Object) {
    return "cannot unmarshal " + valueKind(value) + " into value of type " + std::string(info.name);
  }
  Misfits misfits;
  bindObject(value, info, record, misfits);
  return misfits.first;
}

}  // namespace vexa::codec
