#include "platform/codec/schema.h"

#include "platform/codec/visit.h"

namespace vexa::codec {

std::vector<BoundField> flatten(const RecordInfo& info, void* record) {
  std::vector<BoundField> out;
  forEachField(info, record, [&](const FieldInfo& field, void* value) { out.push_back({&field, value}); });
  return out;
}

namespace {

// Empty as the output conventions of resource metadata have it: a list counts as empty when it has no items,
// an optional number, flag or time only when absent.
struct IsEmpty {
  bool operator()(const std::string* text) const { return text->empty(); }
  template <class Number>
  requires std::is_arithmetic_v<Number>
  bool operator()(const Number* number) const { return *number == Number{}; }
  bool operator()(const TextMap* map) const { return map->empty(); }
  bool operator()(const Time* time) const { return time->isZero(); }
  template <class T>
  bool operator()(const std::optional<T>* optional) const {
    return !optional->has_value();
  }
  template <class T>
  bool operator()(const std::optional<std::vector<T>>* list) const {
    return !*list || (*list)->empty();
  }
  bool operator()(OptionalRecordRef<const void*> optional) const { return !optional.present(); }
  bool operator()(RecordListRef<const void*> list) const { return list.size() == 0; }
  // A nested record is never empty.
  bool operator()(RecordRef<const void*>) const { return false; }
  bool operator()(EmbeddedRef<const void*>) const { return false; }
};

}  // namespace

bool isEmpty(const FieldInfo& field, const void* value) { return visitField(field, value, IsEmpty{}); }

}  // namespace vexa::codec
