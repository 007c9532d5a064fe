#pragma once

// Runs a program with an argument vector (no shell ever sees the words), optionally as another system user,
// and collects what it printed. The local engine starts every PostgreSQL tool through this.
//
// Every child has a time limit and a process group of its own; at the limit the whole group is killed.
// Children die with the sandbox: a small supervisor leads each group and kills it when the sandbox goes, even
// by SIGKILL. A server that must outlive both (the postmaster pg_ctl starts, the query router) leaves the
// group by starting a session of its own. The call ends with the program: what it left running, holding the
// output open, is not waited for.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vexa::sandbox {

// What a child may take when its caller names no limit of its own.
inline constexpr std::chrono::milliseconds kChildTimeLimit = std::chrono::minutes(10);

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
  // The program and everything it started are killed when it runs longer.
  std::chrono::milliseconds timeLimit = kChildTimeLimit;
};

// How a child ended.
enum class ChildEnd {
  Exited,        // by itself: exitCode says how
  TimeLimit,     // killed, with its group, at its time limit
  SandboxStops,  // killed, with its group, by terminateChildren()
};

struct ChildResult {
  bool started = false;  // false: the program could not be run at all; error says why
  int exitCode = -1;     // the exit status, or 128 + signal number
  ChildEnd end = ChildEnd::Exited;
  std::chrono::milliseconds ran{0};  // from start to end
  std::string output;                // standard output and standard error, interleaved: the last 64 KiB
  std::string error;

  bool ok() const { return started && end == ChildEnd::Exited && exitCode == 0; }
  // "exit status 1: <last lines of output>", "stopped at its time limit after 30 s: <last lines>", or the
  // reason it did not start.
  std::string describe() const;
};

// Runs the program to its end or its time limit. Thread-safe.
ChildResult runChild(const ChildRequest& request);

// Kills every child under way (with its group); their results say the sandbox is stopping. Children started
// afterwards run as usual. Thread-safe.
void terminateChildren();

}  // namespace vexa::sandbox
