// Arbitrary answer bodies read as the two responses; a body that parses is written again to exercise the
// writer on whatever texts and bytes it produced.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apiserver/pkg/msgs/msgs.h"
#include "platform/codec/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vexa::msgs::ClusterResponse response;
  (void)vexa::codec::readJson(body, response);
  (void)vexa::codec::writeJson(response);
  vexa::msgs::VersionResponse version;
  (void)vexa::codec::readJson(body, version);
  return 0;
}
