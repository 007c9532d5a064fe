#pragma once

// YAML documents (the settings file, the manifest) read into records through the records' keys.

#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/schema.h"

namespace vexa::codec {

// Reads the first document into the record; keys that the document does not name leave their fields as they
// were. Errors begin "error converting YAML to JSON: " (nothing filled) or "error unmarshaling JSON: " (a value
// that does not fit its field, the rest filled; or a document that is not a mapping, nothing filled).
std::optional<std::string> readYamlRecord(std::string_view document, const RecordInfo& info, void* record);

template <class Record>
std::optional<std::string> readYaml(std::string_view document, Record& record) {
  return readYamlRecord(document, Record::schema(), &record);
}

}  // namespace vexa::codec
