#include "platform/codec/schema.h"

namespace vexa::codec {

namespace {
void appendFields(const RecordInfo& info, void* record, std::vector<BoundField>& out) {
  for (const FieldInfo& field : info.fields) {
    if (field.kind == Kind::Embedded) {
      appendFields(field.nested(), field.in(record), out);
    } else {
      out.push_back({&field, field.in(record)});
    }
  }
}

void appendFieldInfos(const RecordInfo& info, std::vector<const FieldInfo*>& out) {
  for (const FieldInfo& field : info.fields) {
    if (field.kind == Kind::Embedded) {
      appendFieldInfos(field.nested(), out);
    } else {
      out.push_back(&field);
    }
  }
}
}  // namespace

std::vector<BoundField> flatten(const RecordInfo& info, void* record) {
  std::vector<BoundField> out;
  appendFields(info, record, out);
  return out;
}

std::vector<const FieldInfo*> flattenFields(const RecordInfo& info) {
  std::vector<const FieldInfo*> out;
  appendFieldInfos(info, out);
  return out;
}

bool isEmpty(const FieldInfo& field, const void* value) {
  switch (field.kind) {
    case Kind::Text:
      return static_cast<const std::string*>(value)->empty();
    case Kind::Int32:
      return *static_cast<const std::int32_t*>(value) == 0;
    case Kind::Int64:
      return *static_cast<const std::int64_t*>(value) == 0;
    case Kind::Bool:
      return !*static_cast<const bool*>(value);
    case Kind::TextSequence: {
      const auto& list = *static_cast<const TextList*>(value);
      return !list || list->empty();
    }
    case Kind::ByteSequence: {
      const auto& bytes = *static_cast<const Bytes*>(value);
      return !bytes || bytes->empty();
    }
    case Kind::TextMapping:
      return static_cast<const TextMap*>(value)->empty();
    case Kind::RecordList:
    case Kind::OptionalRecord:
      return field.slots->count(value) == 0;
    case Kind::OptionalInt64:
      return !static_cast<const std::optional<std::int64_t>*>(value)->has_value();
    case Kind::OptionalBool:
      return !static_cast<const std::optional<bool>*>(value)->has_value();
    case Kind::Time:
      return static_cast<const Time*>(value)->isZero();
    case Kind::OptionalTime:
      return !static_cast<const std::optional<Time>*>(value)->has_value();
    case Kind::Record:
    case Kind::Embedded:
      return false;
  }
  return false;
}

}  // namespace vexa::codec
