/*
 * Copies a parsed JSON value into a C++ record that is known only through its RecordInfo.
 * bindRecord checks the outermost value, then bindObject matches each member with a field and
 * hands it to a FieldBinder, whose overload for the field's type does the writing. Nested records
 * and lists of records lead back to bindObject. One Misfits object is passed through the whole
 * recursion, so reading goes on after an error and the first one is returned.
 */
#include "platform/codec/bind.h"

#include <charconv>
#include <limits>

#include "platform/codec/base64.h"
#include "platform/codec/visit.h"
#include "platform/text/ascii.h"

namespace vexa::codec {
namespace {

// Numbers are shown with their literal, as in "number 2.0", so the message tells why an integer
// field refused them.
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

// The name of a field's type in error texts.
template <class T>
std::string typeName() {
  // The chain ends in a static_assert, so a new field type without a name here fails to compile
  // instead of being called "Time".
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "[]string";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return "[]uint8";
  } else if constexpr (std::is_same_v<T, TextMap>) {
    return "map[string]string";
  } else {
    static_assert(std::is_same_v<T, Time>);
    return "Time";
  }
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
  // Parsing is done in 64 bits for each field type. A literal beyond that range sets error, and
  // the comparison of end makes sure that the whole literal was read.
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  if (error != std::errc() || end != literal.data() + literal.size()) return false;
  // 2147483648 parses as a 64-bit value but is above the int32 maximum, so it is refused here. out
  // is written only after all checks pass.
  if (parsed < std::numeric_limits<Int>::min() || parsed > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(parsed);
  return true;
}

// Declared early because FieldBinder and bindObject call each other.
void bindObject(const JsonValue& value, const RecordInfo& info, void* record, Misfits& misfits);

// Reads one member's value into its field. Null leaves texts, numbers, flags and records as they are and
// empties everything else; a value of the wrong type is a misfit and leaves the field as it was.
class FieldBinder {
 public:
  // Holds only references, so it must not outlive the member and field it was made for; bindObject
  // creates one for each matched member.
  FieldBinder(const JsonValue& value, const RecordInfo& owner, const FieldInfo& field, Misfits& misfits)
      : value_(value), owner_(owner), field_(field), misfits_(misfits) {}

  // Handles the targets that are not records. The read overload is chosen by the target's type,
  // and null never reaches it.
  template <class T>
  void operator()(T* target) {
    if (!isNull(value_)) {
      read(value_, *target);
    } else if constexpr (kEmptiedByNull<T>) {
      *target = T{};
    }
  }

  // The nested record is not reset first, so a repeated member merges: {"cpu":"1"} followed by
  // {"memory":"2"} leaves both set.
  void operator()(RecordRef<void*> nested) {
    if (value_.type == JsonValue::Type::Object) {
      bindObject(value_, nested.info, nested.record, misfits_);
    } else if (!isNull(value_)) {
      misfit(value_, std::string(nested.info.name));
    }
  }
  void operator()(OptionalRecordRef<void*> optional) {
    if (isNull(value_)) {
      optional.reset();
    } else if (value_.type != JsonValue::Type::Object) {
      // The type is checked before emplace, so a misfit leaves the optional record as it was.
      misfit(value_, std::string(optional.info.name));
    } else {
      const RecordRef<void*> nested = optional.emplace();
      bindObject(value_, nested.info, nested.record, misfits_);
    }
  }
  void operator()(RecordListRef<void*> list) {
    if (isNull(value_)) {
      list.reset();
    } else if (value_.type != JsonValue::Type::Array) {
      misfit(value_, "[]" + std::string(list.info.name));
    } else {
      // The list gets its full length first. A null or misfit element therefore keeps its place,
      // and the later elements stay at their own index.
      list.assign(value_.items.size());
      for (std::size_t j = 0; j < value_.items.size(); ++j) {
        const JsonValue& element = value_.items[j];
        if (element.type == JsonValue::Type::Object) {
          bindObject(element, list.info, list[j].record, misfits_);
        } else if (!isNull(element)) {
          misfit(element, std::string(list.info.name));
        }
      }
    }
  }
  void operator()(EmbeddedRef<void*>) {}  // flatten resolves embedded parts

 private:
  // is_arithmetic covers bool as well as the integers. A null thus keeps an int32 of 3 but turns a
  // filled TextMap or an engaged optional into an empty one.
  template <class T>
  static constexpr bool kEmptiedByNull = !std::is_same_v<T, std::string> && !std::is_arithmetic_v<T>;

  static bool isNull(const JsonValue& value) { return value.type == JsonValue::Type::Null; }

  // Names the record being bound and the field's key, as in "cannot unmarshal number 1 into field
  // Pair.cpu of type string". A field of an embedded part appears under the outer record's name.
  void misfit(const JsonValue& value, const std::string& type) {
    misfits_.add("cannot unmarshal " + valueKind(value) + " into field " + std::string(owner_.name) + "." +
                 std::string(field_.key) + " of type " + type);
  }

  // Each read takes a value that is not null and reports why it left the target alone, if it did.
  bool read(const JsonValue& value, std::string& target) {
    if (value.type != JsonValue::Type::String) return mismatch<std::string>(value);
    target = value.text;
    return true;
  }
  // bool counts as integral in C++, so it is excluded here and goes to its own overload.
  // readInteger leaves the target alone on failure, and mismatch then reports it.
  template <class Number>
  requires std::is_integral_v<Number> &&
      (!std::is_same_v<Number, bool>)bool read(const JsonValue& value, Number& target) {
    return readInteger(value, target) || mismatch<Number>(value);
  }
  bool read(const JsonValue& value, bool& target) {
    if (value.type != JsonValue::Type::Bool) return mismatch<bool>(value);
    target = value.boolean;
    return true;
  }
  // Elements that are not texts are reported and read as empty texts.
  bool read(const JsonValue& value, std::vector<std::string>& target) {
    if (value.type != JsonValue::Type::Array) return mismatch<std::vector<std::string>>(value);
    target.reserve(value.items.size());
    for (const JsonValue& item : value.items) {
      target.emplace_back(item.type == JsonValue::Type::String ? item.text : std::string());
      // A null element becomes an empty text without a report; [null, "a"] reads as "" and "a".
      if (item.type != JsonValue::Type::String && !isNull(item)) misfit(item, typeName<std::string>());
    }
    return true;
  }
  bool read(const JsonValue& value, std::vector<std::uint8_t>& target) {
    if (value.type != JsonValue::Type::String) return mismatch<std::vector<std::uint8_t>>(value);
    auto decoded = decodeBase64(value.text);
    // The bytes are moved in only after the whole text has decoded, so bad text leaves the old
    // ones. The error then gives the offset but no field name.
    if (auto* data = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
      target = std::move(*data);
      return true;
    }
    misfits_.add("illegal base64 data at input byte " +
                 std::to_string(std::get<Base64Error>(decoded).offset));
    return false;
  }
  // Entries are added to those already there, as members are to a record.
  bool read(const JsonValue& value, TextMap& target) {
    if (value.type != JsonValue::Type::Object) return mismatch<TextMap>(value);
    for (const auto& [key, entry] : value.members) {
      if (entry.type == JsonValue::Type::String || isNull(entry)) {
        target[key] = entry.text;
      } else {
        // A misfit entry does not touch its key, and the entries after it are still read.
        misfit(entry, typeName<std::string>());
      }
    }
    return true;
  }
  // A time is RFC 3339 text.
  bool read(const JsonValue& value, Time& target) {
    if (value.type != JsonValue::Type::String) return mismatch<Time>(value);
    const std::optional<Time> parsed = parseTime(value.text);
    if (!parsed) {
      misfits_.add("parsing time \"" + value.text + "\": not an RFC 3339 date and time");
      return false;
    }
    target = *parsed;
    return true;
  }
  // An optional value changes only when the value read fits.
  template <class T>
  bool read(const JsonValue& value, std::optional<T>& target) {
    // Reading into a fresh value protects the old one from a failed read. It also makes a repeated
    // list replace the earlier one: ["a","b"] and then ["c"] leaves just "c".
    T fresh{};
    if (!read(value, fresh)) return false;
    target = std::move(fresh);
    return true;
  }

  // Returns false in every case, so that a read can report and fail in one statement.
  template <class T>
  bool mismatch(const JsonValue& value) {
    misfit(value, typeName<T>());
    return false;
  }

  const JsonValue& value_;
  const RecordInfo& owner_;
  const FieldInfo& field_;
  Misfits& misfits_;
};

void bindObject(const JsonValue& value, const RecordInfo& info, void* record, Misfits& misfits) {
  // Flattened once per object. The targets point into the record, so it must stay in place during
  // the loop.
  const std::vector<BoundField> fields = flatten(info, record);
  for (const auto& [key, member] : value.members) {
    // A member without a field is dropped with everything below it, so names inside it cannot
    // reach this record.
    if (const BoundField* field = matchKey(fields, key)) {
      visitField(*field->info, field->target, FieldBinder(member, info, *field->info, misfits));
    }
  }
}

}  // namespace

// Two passes are needed so that an exact key wins even behind a field that matches ignoring case.
// With the keys "Mode" and "mode", "mode" chooses the second and "MODE" the first. The result
// points into fields and is valid only as long as that vector is.
const BoundField* matchKey(const std::vector<BoundField>& fields, std::string_view key) {
  for (const BoundField& field : fields) {
    if (field.info->key == key) return &field;
  }
  for (const BoundField& field : fields) {
    if (text::equalIgnoringAsciiCase(field.info->key, key)) return &field;
  }
  return nullptr;
}

// record must point to an object of the type that info describes; behind void* the compiler cannot
// check this.
std::optional<std::string> bindRecord(const JsonValue& value, const RecordInfo& info, void* record) {
  if (value.type == JsonValue::Type::Null) return std::nullopt;
  if (value.type != JsonValue::Type::Object) {
    return "cannot unmarshal " + valueKind(value) + " into value of type " + std::string(info.name);
  }
  Misfits misfits;
  bindObject(value, info, record, misfits);
  // An error does not mean that nothing was read: the members that fit have been stored.
  return misfits.first;
}

}  // namespace vexa::codec
