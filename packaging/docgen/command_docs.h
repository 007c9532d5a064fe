#pragma once

// The command tree as the documentation generators see it: every command path with its usage lines, texts and
// flags, read from the same registration that builds the program's commands.

#include <string>
#include <vector>

#include "platform/command/command.h"

namespace vexa::docgen {

struct CommandDoc {
  const command::Command* command = nullptr;
  std::string path;                     // "vexactl backup cluster"
  std::vector<std::string> words;       // the path without the program name: {"backup", "cluster"}
  std::vector<std::string> usageLines;  // as the help's "Usage:" block shows them
  std::vector<const command::Command*> subcommands;  // in order of name
  std::vector<const command::Flag*> flags;           // own flags (help included), by name
  std::vector<const command::Flag*> inherited;       // the ancestors' inherited flags, by name
};

// Adds what the framework adds at run time (the help command and every command's help flag), so that the
// documents show the tree as users meet it.
void completeTree(command::Command& root, command::Streams helpStreams);

// Every command, the root first, then depth first in order of name.
std::vector<CommandDoc> describeTree(command::Command& root);

// Every flag the command accepts: own first, then inherited, by name within each.
std::vector<const command::Flag*> acceptedFlags(const CommandDoc& doc);

// The flag's help text with its default as the help shows it: ... (default "krel").
std::string helpWithDefault(const command::Flag& flag);

// "string", "int" or "" for a boolean.
std::string typeWord(const command::Flag& flag);

}  // namespace vexa::docgen
