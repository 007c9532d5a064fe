/*
 * Writes and checks backup ids, whose date, time and dashes sit at fixed positions while the count
 * at the end varies in length.
 */
#include "sandbox/engine/local/backup_id.h"

#include <algorithm>

namespace vexa::sandbox {
namespace {

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string makeBackupId(std::time_t startedAt, std::uint64_t count) {
  std::tm utc{};
  gmtime_r(&startedAt, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string(stamp) + "-" + std::to_string(count);
}

// The shortest id is 15 stamp characters, a dash and one digit, 17 in all; the longest is 36. The
// length is tested first because id[8] and id[15] must exist.
bool isBackupId(std::string_view id) {
  // The count is a 64-bit number: at most 20 digits.
  if (id.size() < 17 || id.size() > 36 || id[8] != '-' || id[15] != '-') return false;
  return digits(id.substr(0, 8)) && digits(id.substr(9, 6)) && digits(id.substr(16));
}

bool isBackupMethod(std::string_view method) { return method == "krel" || method == "pgdump"; }

}  // namespace vexa::sandbox
