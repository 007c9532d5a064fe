#pragma once

// Sealing of monitoring credentials as the apiserver sends them: AES-256-GCM under the 32 characters of the
// lower-case hex MD5 of the passphrase, laid out as nonce (12 bytes), ciphertext, tag (16 bytes). Written
// apart from the client's opening code and against OpenSSL directly, so that each checks the other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::sandbox {

inline constexpr std::size_t kSealNonceSize = 12;
using SealNonce = std::array<std::uint8_t, kSealNonceSize>;

// With a fresh random nonce. Empty only when OpenSSL fails, which a sealed value never is (28 bytes at
// least).
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, std::string_view passphrase);
// With the given nonce, for values that tests can predict. Never reuse a nonce under one passphrase outside
// tests.
std::vector<std::uint8_t> sealWithNonce(std::span<const std::uint8_t> plaintext, std::string_view passphrase,
                                        const SealNonce& nonce);

inline std::span<const std::uint8_t> textBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Random characters from A-Z, a-z and 0-9, uniformly chosen with OpenSSL's generator; empty only when the
// generator fails.
std::string randomAlphanumeric(std::size_t length);

// Deliberately broken monitoring credentials, so that tests of the client reach each of its failure paths
// over the wire. Only what is sent is broken; the account kept with the cluster stays as it was.
struct CredentialFault {
  enum class Kind {
    None,
    Absent,           // the value is left out (null in the JSON)
    NoNonce,          // cut to 8 bytes, shorter than a nonce
    NoTag,            // cut to 20 bytes: a nonce but no whole tag
    FlippedBit,       // the lowest bit of the first ciphertext byte flipped
    OtherPassphrase,  // sealed with the passphrase followed by "-other"
    LineFeed,         // a line feed in the middle of the value, sealed properly
  };
  enum class Target { Both, Username, Password };
  Kind kind = Kind::None;
  Target target = Target::Both;
};

}  // namespace vexa::sandbox
