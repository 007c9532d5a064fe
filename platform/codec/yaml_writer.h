#pragma once

// Records as YAML text that the YAML reader reads back to the same record.

#include <string>
#include <vector>

#include "platform/codec/schema.h"

namespace vexa::codec {

// The record as YAML: "key: value" lines, nested records and maps as indented sections, lists as "- item"
// lines (a record in a list begins on the dash's line), times as RFC 3339 text, texts and map keys quoted
// wherever a plain scalar would read back as something else. Members that the JSON form leaves out are left
// out here too. Each line without its line break.
std::vector<std::string> writeYamlLines(const RecordInfo& info, const void* record);

template <class Record>
std::vector<std::string> writeYamlLines(const Record& record) {
  return writeYamlLines(Record::schema(), &record);
}

}  // namespace vexa::codec
