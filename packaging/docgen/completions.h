#pragma once

// Shell completion scripts for bash, zsh and fish, generated from the command tree: command words per command
// path, the flags each command accepts, and what each flag's value is (a boolean, a file name, one of fixed
// words, or free text).

#include <string>
#include <vector>

#include "packaging/docgen/command_docs.h"

namespace vexa::docgen {

std::string bashCompletion(const std::vector<CommandDoc>& tree);
std::string zshCompletion(const std::vector<CommandDoc>& tree);
std::string fishCompletion(const std::vector<CommandDoc>& tree);

// The case functions that bash and zsh share: _vexactl_subcommands PATH, _vexactl_flags PATH and
// _vexactl_flag_value PATH FLAGWORD, each leaving its answer in REPLY.
std::string shellTables(const std::vector<CommandDoc>& tree);
// _vexactl_walk WORD...: the command that the words before the cursor select, shared by bash and zsh.
std::string shellCommandWalk();

// "bool", "file", "text" or "choice" followed by the words.
std::string valueKind(const command::Flag& flag);
// The words that name the flag: --name and, if it has one, -x.
std::vector<std::string> flagWords(const command::Flag& flag);
// The path below the root, words joined by blanks: "" for the root, "backup cluster".
std::string subPath(const CommandDoc& doc);

}  // namespace vexa::docgen
