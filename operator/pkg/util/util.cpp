#include "operator/pkg/util/util.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace vexa::opsutil {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kMd5Size = 16;

struct AeadDeinit {
  void operator()(gnutls_aead_cipher_hd_t handle) const { gnutls_aead_cipher_deinit(handle); }
};
using AeadPtr = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, AeadDeinit>;

// Bytes that must not linger in freed memory: the key and plaintext that failed its check.
template <class Container>
class Wiped {
 public:
  explicit Wiped(Container& bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!bytes_.empty()) gnutls_memset(bytes_.data(), 0, bytes_.size());
  }

 private:
  Container& bytes_;
};

DecryptResult failure(std::string_view text) { return {.plaintext = {}, .error = std::string(text)}; }

}  // namespace

DecryptResult Decrypt(std::span<const std::uint8_t> sealed, std::string_view passphrase) {
  return detail::decryptWithPassphrase(sealed, passphrase);
}

namespace detail {

KeyText createHash(std::string_view text) {
  std::array<unsigned char, kMd5Size> digest{};
  const Wiped wipeDigest(digest);
  if (gnutls_hash_fast(GNUTLS_DIG_MD5, text.data(), text.size(), digest.data()) != GNUTLS_E_SUCCESS) {
    return {.hex = {}, .error = "cannot compute the MD5 digest of the passphrase"};
  }
  const gnutls_datum_t digestDatum{digest.data(), static_cast<unsigned int>(digest.size())};
  std::array<char, kKeySize + 1> encoded{};  // lower-case hex and the terminating zero
  const Wiped wipeEncoded(encoded);
  std::size_t encodedSize = encoded.size();
  if (gnutls_hex_encode(&digestDatum, encoded.data(), &encodedSize) != GNUTLS_E_SUCCESS)
    return {.hex = {}, .error = "cannot compute the MD5 digest of the passphrase"};
  std::string hex(encoded.data(), kKeySize);
  return {.hex = std::move(hex), .error = std::nullopt};
}

DecryptResult decryptWithPassphrase(std::span<const std::uint8_t> sealed, std::string_view passphrase) {
  if (sealed.size() < kNonceSize) return failure("sealed value too short: no nonce");
  // Without a whole tag nothing can be verified, which is a failed verification.
  if (sealed.size() < kNonceSize + kTagSize) return failure(kAuthenticationFailed);

  KeyText key = createHash(passphrase);
  const Wiped wipeKey(key.hex);
  if (key.error) return failure(*key.error);

  const gnutls_datum_t keyDatum{reinterpret_cast<unsigned char*>(key.hex.data()),
                                static_cast<unsigned int>(key.hex.size())};
  gnutls_aead_cipher_hd_t raw = nullptr;
  if (gnutls_aead_cipher_init(&raw, GNUTLS_CIPHER_AES_256_GCM, &keyDatum) != GNUTLS_E_SUCCESS)
    return failure("cipher: cannot set up AES-256-GCM");
  const AeadPtr cipher(raw);

  const std::span<const std::uint8_t> nonce = sealed.first(kNonceSize);
  const std::span<const std::uint8_t> sealedText = sealed.subspan(kNonceSize);  // ciphertext, then the tag
  // Nothing of this buffer leaves unless the tag verified; on every other way out it is wiped.
  std::vector<std::uint8_t> plaintext(sealedText.size() - kTagSize);
  const Wiped wipePlaintext(plaintext);
  std::size_t plaintextSize = plaintext.size();
  // The library wants somewhere to write even when there is nothing to write.
  std::uint8_t none = 0;
  if (gnutls_aead_cipher_decrypt(cipher.get(), nonce.data(), nonce.size(), nullptr, 0, kTagSize,
                                 sealedText.data(), sealedText.size(),
                                 plaintext.empty() ? &none : plaintext.data(),
                                 &plaintextSize) != GNUTLS_E_SUCCESS ||
      plaintextSize != plaintext.size()) {
    return failure(kAuthenticationFailed);
  }
  return {.plaintext = std::move(plaintext), .error = std::nullopt};
}

}  // namespace detail
}  // namespace vexa::opsutil
