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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vexa::codec {

// A list of texts that may be absent, as distinct from empty.
using TextList = std::optional<std::vector<std::string>>;
// A byte string that may be absent.
using Bytes = std::optional<std::vector<std::uint8_t>>;

enum class Kind {
  Text,      // std::string
  Int32,     // std::int32_t
  Int64,     // std::int64_t
  Bool,      // bool
  TextList,  // TextList
  Bytes,     // Bytes
  Record,    // a nested record, written and read as an object of its own
  Embedded,  // a part whose fields sit at the parent's level, at the part's position
};

struct RecordInfo;

struct FieldInfo {
  std::string_view key;  // empty for an embedded part
  Kind kind;
  void* (*access)(void* record);
  const RecordInfo& (*nested)() = nullptr;  // for Record and Embedded

  const void* in(const void* record) const { return access(const_cast<void*>(record)); }
  void* in(void* record) const { return access(record); }
};

struct RecordInfo {
  std::string_view name;  // the record's type name, used in error texts
  std::vector<FieldInfo> fields;
};

// A field of a record instance with the embedded parts resolved: what the readers and the writer walk.
struct BoundField {
  const FieldInfo* info;
  void* target;
};
std::vector<BoundField> flatten(const RecordInfo& info, void* record);

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<T, std::string>)
    return Kind::Text;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Kind::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return Kind::Int64;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<T, TextList>)
    return Kind::TextList;
  else if constexpr (std::is_same_v<T, Bytes>)
    return Kind::Bytes;
  else
    return Kind::Record;
}

}  // namespace detail

template <auto Member>
FieldInfo field(std::string_view key) {
  using Class = typename detail::MemberOf<decltype(Member)>::Class;
  using Type = typename detail::MemberOf<decltype(Member)>::Type;
  FieldInfo info{key, detail::kindOf<Type>(),
                 [](void* record) -> void* { return &(static_cast<Class*>(record)->*Member); }};
  if constexpr (detail::kindOf<Type>() == Kind::Record) info.nested = &Type::schema;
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
