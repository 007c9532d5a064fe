// Arbitrary documents read as a manifest and as a settings file: the reader may refuse them, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/pkg/cmdline/manifest_record.h"
#include "cli/pkg/cmdline/settings.h"
#include "platform/codec/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  vexa::cmdline::InputManifest manifest;
  (void)vexa::codec::readYaml(document, manifest);
  vexa::cmdline::VexaConfig settings;
  (void)vexa::codec::readYaml(document, settings);
  return 0;
}
