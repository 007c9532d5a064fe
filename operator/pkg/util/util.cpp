#include "operator/pkg/util/util.h"

#include <openssl/evp.h>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/crypto/libcrypto.h"

namespace vexa::opsutil {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// Only called once the caller has loaded the library.
const crypto::LibCrypto& lib() {
  std::string ignored;
  return *crypto::load(ignored);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { lib().EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Bytes that must not linger in freed memory: the key and plaintext that failed its check.
template <class Container>
class Wiped {
 public:
  explicit Wiped(Container& bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  }

 private:
  Container& bytes_;
};

// Failed calls leave entries in the per-thread error queue that would otherwise surface in unrelated calls.
struct ErrorQueueGuard {
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard() = default;
  ~ErrorQueueGuard() { lib().ERR_clear_error(); }
};

DecryptResult failure(std::string_view text) { return {.plaintext = {}, .error = std::string(text)}; }

}  // namespace

DecryptResult Decrypt(std::span<const std::uint8_t> sealed, std::string_view passphrase) {
  return detail::decryptWithPassphrase(sealed, passphrase);
}

namespace detail {

KeyText createHash(std::string_view text) {
  std::string unavailable;
  const crypto::LibCrypto* crypto = crypto::load(unavailable);
  if (crypto == nullptr) return {.hex = {}, .error = unavailable};
  const ErrorQueueGuard errors;

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  const Wiped wipeDigest(digest);
  unsigned int digestSize = 0;
  if (crypto->EVP_Digest(text.data(), text.size(), digest.data(), &digestSize, crypto->EVP_md5(), nullptr) !=
          1 ||
      digestSize * 2 != kKeySize) {
    return {.hex = {}, .error = "cannot compute the MD5 digest of the passphrase"};
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kKeySize);
  for (unsigned int i = 0; i < digestSize; ++i) {
    hex += kHexDigits[digest[i] >> 4];
    hex += kHexDigits[digest[i] & 0x0f];
  }
  return {.hex = std::move(hex), .error = std::nullopt};
}

DecryptResult decryptWithPassphrase(std::span<const std::uint8_t> sealed, std::string_view passphrase) {
  std::string unavailable;
  const crypto::LibCrypto* crypto = crypto::load(unavailable);
  if (crypto == nullptr) return failure(unavailable);
  if (sealed.size() < kNonceSize) return failure("sealed value too short: no nonce");
  // Without a whole tag nothing can be verified, which is a failed verification.
  if (sealed.size() < kNonceSize + kTagSize) return failure(kAuthenticationFailed);
  if (sealed.size() - kNonceSize - kTagSize > static_cast<std::size_t>(INT_MAX)) {
    return failure("sealed value too long");
  }

  KeyText key = createHash(passphrase);
  const Wiped wipeKey(key.hex);
  if (key.error) return failure(*key.error);

  const std::span<const std::uint8_t> nonce = sealed.first(kNonceSize);
  const std::span<const std::uint8_t> ciphertext =
      sealed.subspan(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());

  const ErrorQueueGuard errors;
  const CipherCtxPtr ctx(crypto->EVP_CIPHER_CTX_new());
  if (!ctx) return failure("cipher: cannot allocate a cipher context");
  if (crypto->EVP_DecryptInit_ex(ctx.get(), crypto->EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      crypto->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      crypto->EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.hex.data()), nonce.data()) != 1) {
    return failure("cipher: cannot set up AES-256-GCM");
  }

  // Nothing of this buffer leaves unless the tag verified; on every other way out it is wiped.
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  const Wiped wipePlaintext(plaintext);
  // An update without input is skipped: with no output buffer GCM would take it as additional data.
  if (!ciphertext.empty()) {
    int written = 0;
    if (crypto->EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, ciphertext.data(),
                                  static_cast<int>(ciphertext.size())) != 1 ||
        static_cast<std::size_t>(written) != ciphertext.size()) {
      return failure("cipher: decryption failed");
    }
  }
  std::array<unsigned char, kTagSize> trailing{};  // GCM writes nothing at the end; room all the same
  int trailingSize = 0;
  if (crypto->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) !=
          1 ||
      crypto->EVP_DecryptFinal_ex(ctx.get(), trailing.data(), &trailingSize) != 1 || trailingSize != 0) {
    return failure(kAuthenticationFailed);
  }
  return {.plaintext = std::move(plaintext), .error = std::nullopt};
}

}  // namespace detail
}  // namespace vexa::opsutil
