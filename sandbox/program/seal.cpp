/*
 * Derives an AES key from a passphrase, encrypts under it and returns the result as one vector.
 * seal only draws a nonce; sealWithNonce gets the key from deriveKey and does all the cipher work.
 * A failed OpenSSL call surfaces as an empty result, and nothing is kept between calls.
 */
#include "sandbox/program/seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "sandbox/http/openssl_handles.h"

namespace vexa::sandbox {
namespace {

constexpr int kTagSize = 16;

// The key text wiped when it goes.
struct Key {
  char text[33] = {};  // 32 hex characters and snprintf's terminator
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key() = default;
  ~Key() { OPENSSL_cleanse(text, sizeof text); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(text); }
};

// The hex digits themselves serve as key bytes, not the 16 bytes they spell: 32 characters fill a
// 256-bit key exactly.
bool deriveKey(std::string_view passphrase, Key& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok =
      EVP_Digest(passphrase.data(), passphrase.size(), digest, &size, EVP_md5(), nullptr) == 1 && size == 16;
  // Byte i lands at 2 * i with a terminator that the next byte overwrites; the last, i = 15, fills
  // 30 and 31 and ends at 32.
  for (unsigned int i = 0; ok && i < size; ++i) std::snprintf(key.text + 2 * i, 3, "%02x", digest[i]);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

}  // namespace

std::vector<std::uint8_t> sealWithNonce(std::span<const std::uint8_t> plaintext, std::string_view passphrase,
                                        const SealNonce& nonce) {
  Key key;
  // OpenSSL takes the input length as an int, so anything longer is refused before the cast below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) || !deriveKey(passphrase, key)) return {};
  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Cipher first, then nonce length, then key and nonce: the context must know the length before
  // it reads the nonce.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes(), nonce.data()) != 1) {
    return {};
  }
  std::vector<std::uint8_t> sealed(nonce.size() + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  std::uint8_t* out = sealed.data() + nonce.size();
  int written = 0;
  // No update without input: GCM would read a call without an output buffer as additional data.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out, &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return {};
  }
  int trailing = 0;
  unsigned char end[kTagSize];
  // GCM has no padding, so the final call adds no bytes; it completes the tag, which can be
  // fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), end, &trailing) != 1 || trailing != 0 ||
      static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          sealed.data() + sealed.size() - kTagSize) != 1) {
    return {};
  }
  return sealed;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, std::string_view passphrase) {
  SealNonce nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return {};
  return sealWithNonce(plaintext, passphrase, nonce);
}

std::string randomAlphanumeric(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 248 up are dropped so that each of the 62 characters is equally likely (248 = 4 * 62).
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string text;
  text.reserve(length);
  while (text.size() < length) {
    unsigned char batch[64];
    if (RAND_bytes(batch, sizeof batch) != 1) return {};
    for (unsigned char byte : batch) {
      // For example, 247 gives 247 % 62 = 61, the '9', while 248 is skipped. Once the text is
      // full, the rest of the batch is ignored.
      if (byte < kLimit && text.size() < length) text += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return text;
}

}  // namespace vexa::sandbox
