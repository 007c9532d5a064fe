#include <iostream>
#include <string>
#include <vector>

#include "cli/pkg/cmdline/run.h"
#include "platform/system/environment.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  vexa::system::SystemClock clock;
  vexa::system::ThreadSleeper sleeper;
  vexa::system::Environment environment{
      .out = std::cout,
      .err = std::cerr,
      .variable = vexa::system::processVariable,
      .workingDirectory = vexa::system::processWorkingDirectory,
      .errIsTerminal = vexa::system::processErrIsTerminal,
      .clock = clock,
      .sleeper = sleeper,
  };
  const std::vector<std::string> words(argv + 1, argv + argc);
  const int status = vexa::cmdline::run(words, environment);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
