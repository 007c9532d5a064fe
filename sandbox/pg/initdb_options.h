#pragma once

// The initdb options a manifest may add (initdbOpts), read the way initdb itself reads its command line, so
// that what is checked is what initdb would see: long options with "=VALUE" or the value as the next word,
// unique abbreviations of long options, bundled short options ("-kE UTF8"), a short option's value attached
// or in the next word. Only options that shape the new cluster's data are allowed; nothing that touches
// authentication, the superuser, directories, server settings or the programs initdb runs.
//
// What initdb is given is not the manifest's words but each option rewritten in full ("--name" or
// "--name=VALUE", one argument each): no abbreviation or bundle is left for initdb to read differently.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::sandbox {

// The options of `text` (split at blanks; quotes are not special, no shell is involved) rewritten in full,
// or why they cannot be used, naming the option as the manifest wrote it.
std::variant<std::vector<std::string>, std::string> readInitdbOptions(std::string_view text);

// Why a locale given to initdb (a manifest's localeParameter) cannot be used, or nullopt: it goes on as one
// argument, and only printable ASCII, which every locale name is, reaches initdb and its output.
std::optional<std::string> checkInitdbLocale(std::string_view locale);

// The options allowed, as "-E/--encoding, --locale, ...", for messages and the documentation.
std::string allowedInitdbOptions();

}  // namespace vexa::sandbox
