#pragma once

// JSON text: writing a record compactly in field order, and reading one value from a body into a record.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codec/json_value.h"
#include "platform/codec/schema.h"

namespace vexa::codec {

// The record as one compact JSON object: every member in field order, embedded parts at the parent's level,
// texts escaped so that the body is safe to embed in HTML, absent lists and byte strings as null.
std::string writeJsonRecord(const RecordInfo& info, const void* record);

template <class Record>
std::string writeJson(const Record& record) {
  return writeJsonRecord(Record::schema(), &record);
}

// Parses the first JSON value of the body; what follows it is ignored. Errors: "EOF" when the body holds no
// value, "unexpected EOF" when it ends inside one, otherwise a description of the offending character.
std::variant<JsonValue, std::string> parseJson(std::string_view body);

// Parses the first value and reads it into the record. A syntax error fills nothing; a misfit is reported after
// everything else was read.
std::optional<std::string> readJsonRecord(std::string_view body, const RecordInfo& info, void* record);

template <class Record>
std::optional<std::string> readJson(std::string_view body, Record& record) {
  return readJsonRecord(body, Record::schema(), &record);
}

}  // namespace vexa::codec
