#pragma once

// Reading a parsed value into a record: each member finds its field by key (exact first, then ignoring case,
// in field order), unknown members are skipped, and a value that does not fit its field is skipped while the
// rest is read. The first misfit is reported.

#include <optional>
#include <string>

#include "platform/codec/json_value.h"
#include "platform/codec/schema.h"

namespace vexa::codec {

// A null value leaves the record as it is; a value that is not an object is a misfit and fills nothing.
std::optional<std::string> bindRecord(const JsonValue& value, const RecordInfo& info, void* record);

template <class Record>
std::optional<std::string> bind(const JsonValue& value, Record& record) {
  return bindRecord(value, Record::schema(), &record);
}

// The field a member's key chooses, or nullptr.
const BoundField* matchKey(const std::vector<BoundField>& fields, std::string_view key);

}  // namespace vexa::codec
