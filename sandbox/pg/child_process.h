#pragma once

// Runs a program with an argument vector (no shell ever sees the words), optionally as another system user,
// and collects what it printed. The local engine starts every PostgreSQL tool through this.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::sandbox {

// The system user a child runs as; only a process running as root can switch to it.
struct RunAs {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The user named, or the reason why there is none.
std::optional<RunAs> lookupUser(const std::string& name, std::string& reason);

struct ChildRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::optional<RunAs> runAs;     // run as this user (the caller must be root)
  std::string workingDirectory;   // "/" when empty, so a child never depends on ours
};

struct ChildResult {
  bool started = false;  // false: the program could not be run at all; error says why
  int exitCode = -1;     // the exit status, or 128 + signal number
  std::string output;    // standard output and standard error, interleaved, at most 64 KiB kept
  std::string error;

  bool ok() const { return started && exitCode == 0; }
  // "exit status 1: <last lines of output>" or the reason it did not start.
  std::string describe() const;
};

ChildResult runChild(const ChildRequest& request);

// Whether `user` may search and write `path` (access(2) as that user, in a child).
bool userCanWrite(const RunAs& user, const std::string& path);

}  // namespace vexa::sandbox
