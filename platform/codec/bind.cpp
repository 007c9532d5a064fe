#include "platform/codec/bind.h"

#include <charconv>
#include <limits>

#include "platform/codec/base64.h"

namespace vexa::codec {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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
    case Kind::TextList:
      return "[]string";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::Record:
    case Kind::Embedded:
      return std::string(field.nested().name);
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
    case Kind::TextList: {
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
    case Kind::Bytes: {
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
    if (equalIgnoringCase(field.info->key, key)) return &field;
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
