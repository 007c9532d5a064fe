#pragma once

// The server's quoted forms that libpq does not write for us: configuration-file values and connection-string
// values. Identifiers, literals and password verifiers come from libpq itself (PgSession).

#include <string>
#include <string_view>

namespace vexa::sandbox {

// A postgresql.conf value: 'text' with inner single quotes doubled.
std::string configValue(std::string_view text);

// A libpq connection-string value: 'text' with ' and \ escaped by a backslash.
std::string conninfoValue(std::string_view text);

}  // namespace vexa::sandbox
