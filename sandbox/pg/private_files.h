#pragma once

// Files and directories of the local engine that belong to the database servers' user and to nobody else:
// data directories need mode 0700 (PostgreSQL refuses others), and password files must be 0600 from the
// moment they exist. Every one works through descriptors and never follows a symbolic link (tree_files.h):
// the servers' users can write the tree that holds them.

#include <optional>
#include <string>
#include <string_view>

#include "sandbox/pg/child_process.h"
#include "sandbox/pg/tree_files.h"

namespace vexa::sandbox {

// Makes the directory and any missing parents with `mode`, owned by `owner` when given; an existing one gets
// the mode and owner (through a descriptor; a link in its place is refused). The reason when it fails.
std::optional<std::string> makePrivateDirectory(const std::string& path, const std::optional<RunAs>& owner,
                                                unsigned mode = 0700);

// Writes a new file of mode 0600, owned by `owner` when given, replacing any old one; the reason when it
// fails.
std::optional<std::string> writePrivateFile(const std::string& path, std::string_view contents,
                                            const std::optional<RunAs>& owner);

// Appends to an existing regular file of one name (a server's configuration), keeping its owner and mode.
std::optional<std::string> appendToFile(const std::string& path, std::string_view contents);

// Removes the tree, not following symbolic links (removeTreeAt); the reason when it fails.
std::optional<std::string> removeTree(const std::string& path);

// A password file line for libpq (host:port:database:user:password) with ':' and '\' escaped.
std::string passfileLine(std::string_view host, int port, std::string_view user, std::string_view password);

}  // namespace vexa::sandbox
