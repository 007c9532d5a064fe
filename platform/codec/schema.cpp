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
}  // namespace

std::vector<BoundField> flatten(const RecordInfo& info, void* record) {
  std::vector<BoundField> out;
  appendFields(info, record, out);
  return out;
}

}  // namespace vexa::codec
