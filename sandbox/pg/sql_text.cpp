#include "sandbox/pg/sql_text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/codec/base64.h"

namespace vexa::sandbox {
namespace {

std::optional<std::string> quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\0') return std::nullopt;
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

bool hmac(const Digest& key, std::string_view message, Digest& out) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
              &length) != nullptr &&
         length == out.size();
}

}  // namespace

std::optional<std::string> quoteIdentifier(std::string_view name) { return quoted(name, '"'); }

std::optional<std::string> quoteLiteral(std::string_view text) { return quoted(text, '\''); }

std::optional<std::string> scramVerifier(std::string_view password) {
  for (char c : password) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  constexpr int kIterations = 4096;  // the server's default (scram_iterations)
  std::vector<std::uint8_t> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;
  Digest salted{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), static_cast<int>(salted.size()),
                        salted.data()) != 1) {
    return std::nullopt;
  }
  Digest clientKey{};
  Digest serverKey{};
  if (!hmac(salted, "Client Key", clientKey) || !hmac(salted, "Server Key", serverKey)) return std::nullopt;
  Digest storedKey{};
  SHA256(clientKey.data(), clientKey.size(), storedKey.data());
  auto base64 = [](const auto& bytes) {
    return codec::encodeBase64(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  };
  return "SCRAM-SHA-256$" + std::to_string(kIterations) + ":" + base64(salt) + "$" + base64(storedKey) + ":" +
         base64(serverKey);
}

std::string configValue(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string conninfoValue(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace vexa::sandbox
