#pragma once

// Every record that crosses a wire declares its fields once, in order: key, member and kind. The JSON writer,
// the JSON reader and the YAML reader are all driven by these declarations.
//
//   const codec::RecordInfo& VexaBackupSpec::schema() {
//     static const codec::RecordInfo info{"VexaBackupSpec", {
//         codec::field<&VexaBackupSpec::Enabled>("enabled"),
//         codec::field<&VexaBackupSpec::NumBackupsToKeep>("numBackupsToKeep"),
//     }};
//     return info;
//   }
//
// Resource metadata follows the usual conventions of its platform: a field declared with codec::omitEmpty is
// left out of the output when it holds its empty value (see isEmpty).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/codec/time.h"

namespace vexa::codec {

// A list of texts that may be absent, as distinct from empty.
using TextList = std::optional<std::vector<std::string>>;
// A byte string that may be absent.
using Bytes = std::optional<std::vector<std::uint8_t>>;
// Texts by name (labels, annotations); std::map keeps the keys in byte order, the order they are written in.
using TextMap = std::map<std::string, std::string>;

// A text of a meaning of its own (a state, say), kept apart from other texts by its type and written and read
// as plain text:
//   struct State : codec::StrongText<State> { using StrongText::StrongText; };
template <class Derived>
struct StrongText {
  std::string value{};

  StrongText() = default;
  explicit StrongText(std::string text) : value(std::move(text)) {}
  bool empty() const { return value.empty(); }
  bool operator==(const StrongText&) const = default;
};

enum class Kind {
  Text,            // std::string
  Int32,           // std::int32_t
  Int64,           // std::int64_t
  Bool,            // bool
  TextSequence,    // TextList
  ByteSequence,    // Bytes
  Record,          // a nested record, written and read as an object of its own
  Embedded,        // a part whose fields sit at the parent's level, at the part's position
  TextMapping,     // TextMap, written as an object with its keys in byte order
  RecordList,      // std::optional<std::vector<R>>: absent is null, empty is []
  OptionalRecord,  // std::optional<R>: absent is null
  OptionalInt64,   // std::optional<std::int64_t>
  OptionalBool,    // std::optional<bool>
  Time,            // Time: RFC 3339 text; the zero time is null
  OptionalTime,    // std::optional<Time>: absent is null
};

// Whether a field is left out of the output when it holds its empty value: empty text, 0, false, an absent or
// empty list or map, an absent optional, the zero time. A nested record is never empty.
enum class WhenEmpty { Write, Omit };
inline constexpr WhenEmpty omitEmpty = WhenEmpty::Omit;

// The records behind an optional record or an optional list of records, reached without knowing their type.
struct Slots {
  bool (*present)(const void* field);
  std::size_t (*count)(const void* field);  // the list's length; an optional holds one record or none
  void* (*at)(void* field, std::size_t index);
  void (*reset)(void* field);  // makes the field absent
  // Makes the field present: a list with `count` fresh records, an optional keeping a record it holds
  // already.
  void (*fill)(void* field, std::size_t count);

  const void* item(const void* field, std::size_t index) const { return at(const_cast<void*>(field), index); }
};

struct RecordInfo;

struct FieldInfo {
  std::string_view key;  // empty for an embedded part
  Kind kind;
  void* (*access)(void* record);
  const RecordInfo& (*nested)() = nullptr;  // for Record, Embedded, RecordList and OptionalRecord
  const Slots* slots = nullptr;             // for RecordList and OptionalRecord
  bool omitEmpty = false;

  const void* in(const void* record) const { return access(const_cast<void*>(record)); }
  void* in(void* record) const { return access(record); }
};

struct RecordInfo {
  std::string_view name;  // the record's type name, used in error texts
  std::vector<FieldInfo> fields;
};

// A field of a record instance with the embedded parts resolved, for looking fields up by key. A null record
// gives the fields alone, each with a null target, for walking a document against a record's shape.
struct BoundField {
  const FieldInfo* info;
  void* target;
};
std::vector<BoundField> flatten(const RecordInfo& info, void* record);

// Does the value of this field hold its empty value (see WhenEmpty)?
bool isEmpty(const FieldInfo& field, const void* value);
// Is the field left out of the output?
inline bool omitted(const FieldInfo& field, const void* value) {
  return field.omitEmpty && isEmpty(field, value);
}

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
struct OptionalOf {
  static constexpr bool value = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  static constexpr bool value = true;
  using Type = T;
};

template <class T>
struct VectorOf {
  static constexpr bool value = false;
};
template <class T>
struct VectorOf<std::vector<T>> {
  static constexpr bool value = true;
  using Type = T;
};

template <class T>
constexpr bool isRecordList = false;
template <class T>
constexpr bool isRecordList<std::optional<std::vector<T>>> = true;

template <class T>
constexpr bool isStrongText = std::is_base_of_v<StrongText<T>, T>;

template <class T>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<T, std::string> || isStrongText<T>)
    return Kind::Text;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Kind::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return Kind::Int64;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<T, TextList>)
    return Kind::TextSequence;
  else if constexpr (std::is_same_v<T, Bytes>)
    return Kind::ByteSequence;
  else if constexpr (std::is_same_v<T, TextMap>)
    return Kind::TextMapping;
  else if constexpr (std::is_same_v<T, Time>)
    return Kind::Time;
  else if constexpr (std::is_same_v<T, std::optional<Time>>)
    return Kind::OptionalTime;
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
    return Kind::OptionalInt64;
  else if constexpr (std::is_same_v<T, std::optional<bool>>)
    return Kind::OptionalBool;
  else if constexpr (isRecordList<T>)
    return Kind::RecordList;
  else if constexpr (OptionalOf<T>::value)
    return Kind::OptionalRecord;
  else
    return Kind::Record;
}

template <class R>
inline constexpr Slots kListSlots{
    [](const void* field) { return static_cast<const std::optional<std::vector<R>>*>(field)->has_value(); },
    [](const void* field) -> std::size_t {
      const auto& list = *static_cast<const std::optional<std::vector<R>>*>(field);
      return list ? list->size() : 0;
    },
    [](void* field, std::size_t index) -> void* {
      return &(**static_cast<std::optional<std::vector<R>>*>(field))[index];
    },
    [](void* field) { static_cast<std::optional<std::vector<R>>*>(field)->reset(); },
    [](void* field, std::size_t count) {
      static_cast<std::optional<std::vector<R>>*>(field)->emplace(count);
    },
};

template <class R>
inline constexpr Slots kOptionalSlots{
    [](const void* field) { return static_cast<const std::optional<R>*>(field)->has_value(); },
    [](const void* field) -> std::size_t { return static_cast<const std::optional<R>*>(field)->has_value(); },
    [](void* field, std::size_t) -> void* { return &**static_cast<std::optional<R>*>(field); },
    [](void* field) { static_cast<std::optional<R>*>(field)->reset(); },
    [](void* field, std::size_t) {
      auto& optional = *static_cast<std::optional<R>*>(field);
      if (!optional) optional.emplace();
    },
};

}  // namespace detail

template <auto Member>
FieldInfo field(std::string_view key, WhenEmpty whenEmpty = WhenEmpty::Write) {
  using Class = typename detail::MemberOf<decltype(Member)>::Class;
  using Type = typename detail::MemberOf<decltype(Member)>::Type;
  constexpr Kind kind = detail::kindOf<Type>();
  FieldInfo info{key, kind, [](void* record) -> void* { return &(static_cast<Class*>(record)->*Member); }};
  info.omitEmpty = whenEmpty == WhenEmpty::Omit;
  if constexpr (detail::isStrongText<Type>) {
    info.access = [](void* record) -> void* { return &(static_cast<Class*>(record)->*Member).value; };
  } else if constexpr (kind == Kind::Record) {
    info.nested = &Type::schema;
  } else if constexpr (kind == Kind::RecordList) {
    using Item = typename detail::VectorOf<typename detail::OptionalOf<Type>::Type>::Type;
    info.nested = &Item::schema;
    info.slots = &detail::kListSlots<Item>;
  } else if constexpr (kind == Kind::OptionalRecord) {
    using Item = typename detail::OptionalOf<Type>::Type;
    info.nested = &Item::schema;
    info.slots = &detail::kOptionalSlots<Item>;
  }
  return info;
}

// A part whose fields are written and read at the parent's level.
template <auto Member>
FieldInfo embedded() {
  using Type = typename detail::MemberOf<decltype(Member)>::Type;
  FieldInfo info = field<Member>("");
  info.kind = Kind::Embedded;
  info.nested = &Type::schema;
  return info;
}

}  // namespace vexa::codec
