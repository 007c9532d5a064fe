#pragma once

// The manual page: the template's prose with the synopsis, the commands and the global options filled in from
// the command tree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/docgen/command_docs.h"

namespace vexa::docgen {

struct ManPage {
  std::string text;
  std::optional<std::string> error;  // a placeholder the template lacks
};

// Fills the lines @VERSION@ (inline), @SYNOPSIS@, @DESCRIPTION@, @COMMANDS@ and @GLOBAL_OPTIONS@ of the
// template.
ManPage manPage(std::string_view templateText, const std::vector<CommandDoc>& tree, std::string_view version);

}  // namespace vexa::docgen
