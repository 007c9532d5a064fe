#pragma once

// A backup's id: the UTC time it started and the sandbox's running count of backups, "20261217-101500-7".
// The id names the backup's directory under backups/, so an id read back from a file (the state file, or a
// record in backups/, which the servers' user can write) is used only when it has exactly this form.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vexa::sandbox {

std::string makeBackupId(std::time_t startedAt, std::uint64_t count);

// Whether `id` has the form makeBackupId gives: YYYYMMDD-HHMMSS-N, digits only around the two dashes.
bool isBackupId(std::string_view id);

// Whether `method` is one the engine backs up with: krel (a base backup) or pgdump.
bool isBackupMethod(std::string_view method);

}  // namespace vexa::sandbox
