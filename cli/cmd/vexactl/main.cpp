#include <unistd.h>

#include <filesystem>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/pkg/cmdline/exit_status.h"
#include "cli/pkg/cmdline/run.h"
#include "platform/system/environment.h"
#include "platform/system/output.h"

int main(int argc, char** argv) {
  vexa::system::DescriptorOutput outBuffer(STDOUT_FILENO);
  vexa::system::DescriptorOutput errBuffer(STDERR_FILENO);
  std::ostream out(&outBuffer);
  std::ostream err(&errBuffer);
  err.setf(std::ios::unitbuf);  // log lines appear as they are written
  int status = vexa::cmdline::kExitRunFailed;
  try {
    vexa::system::SystemClock clock;
    vexa::system::ThreadSleeper sleeper;
    // Asked once for every file a run reads; the process never changes directory, so the first answer holds.
    std::optional<std::filesystem::path> workingDirectory;
    vexa::system::Environment environment{
        .out = out,
        .err = err,
        .variable = vexa::system::processVariable,
        .workingDirectory =
            [&workingDirectory] {
              if (!workingDirectory) workingDirectory = vexa::system::processWorkingDirectory();
              return *workingDirectory;
            },
        .errIsTerminal = vexa::system::processErrIsTerminal,
        .outIsTerminal = vexa::system::processOutIsTerminal,
        .clock = clock,
        .sleeper = sleeper,
    };
    const std::vector<std::string> words(argv + 1, argv + argc);
    status = vexa::cmdline::run(words, environment);
  } catch (const std::bad_alloc&) {
    // The run catches this itself; this is for what happens around it.
    err << vexa::cmdline::kOutOfMemory << '\n';
    status = vexa::cmdline::kExitRunFailed;
  }
  return vexa::system::finishOutput(out, outBuffer, err, errBuffer, status);
}
