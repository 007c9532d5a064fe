#pragma once

// The sandbox's state file: the whole store, replaced atomically on every change so that a crash at any
// moment leaves either the old or the new state on disk, never a mix.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vexa::sandbox {

struct StateFileError {
  std::string text;  // names the file and the reason
};

// The file's contents; nullopt when there is no such file yet (a first start).
std::variant<std::optional<std::string>, StateFileError> readStateFile(const std::string& path);

// Writes the contents whole to a temporary file beside the target (mode 0600: it holds passwords), flushes it
// to disk, renames it over the target and flushes the directory, so the rename itself survives a crash.
std::optional<StateFileError> writeStateFile(const std::string& path, std::string_view contents);

}  // namespace vexa::sandbox
