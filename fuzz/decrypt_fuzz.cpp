// Arbitrary bytes as a passphrase and a sealed value: opening either succeeds or fails with an error, never
// both, and never crashes. The first byte says how long the passphrase is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "operator/pkg/util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::size_t passphraseSize = std::min<std::size_t>(data[0], input.size());
  const std::string_view passphrase(reinterpret_cast<const char*>(input.data()), passphraseSize);
  const std::span<const std::uint8_t> sealed = input.subspan(passphraseSize);

  const vexa::opsutil::DecryptResult result = vexa::opsutil::Decrypt(sealed, passphrase);
  // A failure hands out no bytes; a success is exactly 28 bytes shorter than what it opened.
  if (result.error ? !result.plaintext.empty() : result.plaintext.size() + 28 != sealed.size()) std::abort();
  return 0;
}
