// Arbitrary bytes as the server's answer to one call, read through an in-memory stream: the status line and
// header, interim answers, bodies by length, chunked or until the end, the status mapping, the "null" marker
// of a call without an answer, and the JSON of both answers.
//
// The first byte chooses how the stream hands the bytes out (read sizes from 1 byte up) and how it ends
// (orderly, cut, failed or timed out); the rest is the answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>

#include "cli/pkg/apiserver/common.h"
#include "cli/pkg/apiserver/version.h"
#include "cli/pkg/util/httpclient.h"
#include "testing/platform/system/fake_environment.h"

namespace {

using vexa::util::detail::ReadEnd;
using vexa::util::detail::ReadOutcome;

class MemoryStream final : public vexa::util::detail::Stream {
 public:
  MemoryStream(std::string_view bytes, std::size_t readSize, ReadEnd end)
      : bytes_(bytes), readSize_(readSize), end_(end) {}

  std::optional<std::string> writeAll(std::string_view, bool&) override { return std::nullopt; }

  ReadOutcome read(char* buffer, std::size_t size) override {
    if (bytes_.empty()) return {end_, 0, end_ == ReadEnd::Failed ? "read: connection reset" : ""};
    const std::size_t taken = std::min({size, readSize_, bytes_.size()});
    std::memcpy(buffer, bytes_.data(), taken);
    bytes_.remove_prefix(taken);
    return {ReadEnd::Data, taken, {}};
  }

 private:
  std::string_view bytes_;
  std::size_t readSize_;
  ReadEnd end_;
};

class MemoryClient final : public vexa::util::HttpClient {
 public:
  MemoryClient(std::string_view answer, std::uint8_t shape) : answer_(answer), shape_(shape) {}
  using HttpClient::send;
  vexa::util::HttpResult send(std::string_view, const vexa::util::Url&, const std::vector<std::string>&,
                              std::optional<std::string_view>) override {
    static constexpr ReadEnd kEnds[] = {ReadEnd::Closed, ReadEnd::Cut, ReadEnd::Failed, ReadEnd::TimedOut};
    static constexpr std::size_t kSizes[] = {1, 2, 3, 7, 64, 1000, 4096, 1 << 20};
    MemoryStream stream(answer_, kSizes[(shape_ >> 2) % 8], kEnds[shape_ & 3]);
    return vexa::util::detail::readAnswer(stream, "no answer within 1s");
  }

 private:
  std::string_view answer_;
  std::uint8_t shape_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  MemoryClient client(answer, data[0]);
  vexa::system::FakeClock clock;
  std::ostringstream err;
  vexa::log::Logger logger(err, clock, [] { return true; });
  logger.setLevel(vexa::log::Level::Debug);
  (void)vexa::apiserver::callAPIServer(client, "POST", "https://127.0.0.1:8443/clusters/show", "{}", logger);
  (void)vexa::apiserver::ShowVersion(client, "https://127.0.0.1:8443", logger);
  return 0;
}
