#pragma once

// SQL text built from values that come from a manifest: identifiers and literals are always quoted, never
// spliced raw, and passwords travel as SCRAM verifiers where possible, so that the server never sees (or
// logs) them in the clear. Beside them, the server's two other quoted forms: configuration values and
// connection-string values.

#include <optional>
#include <string>
#include <string_view>

namespace vexa::sandbox {

// "name" with inner double quotes doubled; nullopt when the text holds a NUL byte, which no identifier can.
std::optional<std::string> quoteIdentifier(std::string_view name);

// 'text' with inner single quotes doubled (standard_conforming_strings is on, so backslashes are plain);
// nullopt when the text holds a NUL byte.
std::optional<std::string> quoteLiteral(std::string_view text);

// The SCRAM-SHA-256 verifier that the server would store for this password, with a fresh random salt;
// nullopt for a password outside printable ASCII, whose normalisation (SASLprep) only the server does.
std::optional<std::string> scramVerifier(std::string_view password);

// A postgresql.conf value: 'text' with inner single quotes doubled.
std::string configValue(std::string_view text);

// A libpq connection-string value: 'text' with ' and \ escaped by a backslash.
std::string conninfoValue(std::string_view text);

}  // namespace vexa::sandbox
