#pragma once

// Opening the monitoring credentials that the apiserver sends sealed. The layout is nonce (12 bytes),
// ciphertext, tag (16 bytes), under AES-256-GCM without additional data; the key is the 32 characters of the
// lower-case hex MD5 of the shared passphrase, used as they are.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::opsutil {

// The opened bytes, or an error and no bytes at all.
struct DecryptResult {
  std::vector<std::uint8_t> plaintext;
  std::optional<std::string> error;
};

// The text of a tag that does not verify, also when the value is too short to hold a tag.
inline constexpr std::string_view kAuthenticationFailed = "cipher: message authentication failed";

// Opens sealed bytes with the passphrase, taken byte for byte (no trimming).
DecryptResult Decrypt(std::span<const std::uint8_t> sealed, std::string_view passphrase);

// The building blocks of Decrypt; public only so that tests reach them.
namespace detail {

DecryptResult decryptWithPassphrase(std::span<const std::uint8_t> sealed, std::string_view passphrase);

// The key text: 32 lower-case hex characters of the MD5 digest. An error when the library refuses MD5.
struct KeyText {
  std::string hex;
  std::optional<std::string> error;
};
KeyText createHash(std::string_view text);

}  // namespace detail
}  // namespace vexa::opsutil
