// Arbitrary bytes as they would arrive on one connection of the sandbox: Beast's request parser with the
// header checks the reader adds, each request that passes routed to a memory engine (the JSON request, the
// name checks, the engine), and the answers and access-log fields made as the session makes them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sandbox/http/access_log.h"
#include "sandbox/http/byte_source.h"
#include "sandbox/http/http_answer.h"
#include "sandbox/engine/memory_engine.h"
#include "sandbox/http/request_reader.h"
#include "sandbox/http/router.h"

namespace {

// The input after its first byte, handed out in pieces of the size that byte chooses, so that requests are
// split at every point a network would split them.
class InputBytes final : public vexa::sandbox::ByteSource {
 public:
  InputBytes(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  void startWaiting() override {}
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    return n;
  }
  bool writeAll(std::string_view) override { return true; }
  bool timedOut() const override { return false; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? 1 << 20 : data[0];
  InputBytes input(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  vexa::sandbox::MemoryEngine engine(
      {.credentialPassphrase = "fuzz", .settle = std::chrono::milliseconds(0)});
  vexa::sandbox::Router router(engine);
  vexa::sandbox::RequestReader reader(input);
  for (;;) {
    auto next = reader.next([] { return true; }, [] { return true; });
    if (const auto* failure = std::get_if<vexa::sandbox::ReadFailure>(&next)) {
      if (failure->status != 0) (void)vexa::sandbox::httpAnswer(failure->status, failure->reason, true);
      break;
    }
    const auto& parsed = std::get<vexa::sandbox::ParsedRequest>(next);
    const vexa::sandbox::ApiAnswer answer =
        router.handle(parsed.request.method, parsed.request.target, parsed.request.body);
    (void)vexa::sandbox::httpAnswer(answer.status, answer.body, !parsed.keepAlive);
    (void)vexa::sandbox::quotedForLog(parsed.request.target);
    (void)vexa::sandbox::quotedForLog(answer.cluster);
    if (!parsed.keepAlive) break;
  }
  return 0;
}
