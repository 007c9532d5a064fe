#pragma once

// The one switch over the field kinds. visitField hands a field's value to a visitor as its own C++ type, so
// that the writers and readers say per type what they do, and a new kind is added here and nowhere else:
//
//   visitField(field, value, overloaded{
//       [](const std::string* text) { ... },
//       [](RecordRef<const void*> nested) { ... },
//       ...});
//
// Plain values arrive as typed pointers (const when the value is), records through the small references
// below. A null value walks a record's shape alone: the visitor then gets null pointers and records without
// an instance, and must only look at the types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/codec/schema.h"

namespace vexa::codec {

namespace detail {
template <class Ptr>
constexpr bool isConst = std::is_const_v<std::remove_pointer_t<Ptr>>;

template <class T, class Ptr>
auto typed(Ptr value) {
  if constexpr (isConst<Ptr>) {
    return static_cast<const T*>(value);
  } else {
    return static_cast<T*>(value);
  }
}

template <class Ptr>
Ptr slotItem(const Slots& slots, Ptr field, std::size_t index) {
  return slots.at(const_cast<void*>(field), index);  // const again when Ptr is
}
}  // namespace detail

// A nested record: its shape and the record itself (null when only the shape is walked).
template <class Ptr>
struct RecordRef {
  const RecordInfo& info;
  Ptr record;
};

// A part whose fields sit at the parent's level. forEachField resolves these, so visitors seldom see one.
template <class Ptr>
struct EmbeddedRef {
  const RecordInfo& info;
  Ptr record;
};

// The records behind an optional record or a list of records, which may be absent.
template <class Ptr>
struct SlotsRef {
  const RecordInfo& info;
  const Slots& slots;
  Ptr value;

  bool present() const { return slots.present(value); }
  void reset() const { slots.reset(value); }
  RecordRef<Ptr> operator[](std::size_t index) const { return {info, detail::slotItem(slots, value, index)}; }
};

// The record an optional record field holds, if any.
template <class Ptr>
struct OptionalRecordRef : SlotsRef<Ptr> {
  RecordRef<Ptr> get() const { return (*this)[0]; }
  // Present, keeping a record that is there already.
  RecordRef<Ptr> emplace() const {
    this->slots.fill(this->value, 1);
    return get();
  }
};

// The records of a list field, absent as distinct from empty.
template <class Ptr>
struct RecordListRef : SlotsRef<Ptr> {
  std::size_t size() const { return this->slots.count(this->value); }
  // Present, with `count` fresh records.
  void assign(std::size_t count) const { this->slots.fill(this->value, count); }
};

// Calls the visitor with the field's value as its type; Ptr is void* or const void*.
template <class Ptr, class Visitor>
decltype(auto) visitField(const FieldInfo& field, Ptr value, Visitor&& visitor) {
  static_assert(std::is_same_v<Ptr, void*> || std::is_same_v<Ptr, const void*>);
  using detail::typed;
  switch (field.kind) {
    case Kind::Text:
      return visitor(typed<std::string>(value));
    case Kind::Int32:
      return visitor(typed<std::int32_t>(value));
    case Kind::Int64:
      return visitor(typed<std::int64_t>(value));
    case Kind::Bool:
      return visitor(typed<bool>(value));
    case Kind::TextSequence:
      return visitor(typed<TextList>(value));
    case Kind::ByteSequence:
      return visitor(typed<Bytes>(value));
    case Kind::TextMapping:
      return visitor(typed<TextMap>(value));
    case Kind::OptionalInt64:
      return visitor(typed<std::optional<std::int64_t>>(value));
    case Kind::OptionalBool:
      return visitor(typed<std::optional<bool>>(value));
    case Kind::Time:
      return visitor(typed<Time>(value));
    case Kind::OptionalTime:
      return visitor(typed<std::optional<Time>>(value));
    case Kind::Record:
      return visitor(RecordRef<Ptr>{field.nested(), value});
    case Kind::Embedded:
      break;  // below, so that every path returns
    case Kind::OptionalRecord:
      return visitor(OptionalRecordRef<Ptr>{{field.nested(), *field.slots, value}});
    case Kind::RecordList:
      return visitor(RecordListRef<Ptr>{{field.nested(), *field.slots, value}});
  }
  return visitor(EmbeddedRef<Ptr>{field.nested(), value});
}

// The fields of a record in order, embedded parts resolved in place: fn(const FieldInfo&, Ptr value). With a
// null record only the shape is walked and every value is null.
template <class Ptr, class Fn>
void forEachField(const RecordInfo& info, Ptr record, Fn&& fn) {
  for (const FieldInfo& field : info.fields) {
    Ptr value = record == nullptr ? nullptr : field.in(record);
    if (field.kind == Kind::Embedded) {
      forEachField(field.nested(), value, fn);
    } else {
      fn(field, value);
    }
  }
}

// Lambdas joined into one visitor.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace vexa::codec
