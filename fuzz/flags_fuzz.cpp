// Feeds arbitrary argument words to the whole command line: selection, flag parsing, help and the handlers'
// checks must never crash, whatever the words.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cli/pkg/cmdline/recording_operations.h"
#include "cli/pkg/cmdline/run.h"
#include "testing/platform/system/fake_environment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Words are separated by NUL bytes, as they arrive in argv.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  vexa::system::FakeEnvironment fake;
  vexa::system::Environment environment = fake.environment();
  vexa::cmdline::RecordingOperations operations;
  vexa::cmdline::run(words, environment, operations,
                     [](vexa::cmdline::GlobalOptions&, vexa::log::Logger&) { return std::nullopt; });
  return 0;
}
