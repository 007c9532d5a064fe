/*
 * Checks the opening of sealed credentials against fixed values with known plaintext, against the
 * sandbox's own sealing code, and with values that were shortened, lengthened, altered or opened
 * with another passphrase. Authentication failures go through one helper, which wants the exact
 * error text and an empty plaintext together. The key derivation is tested by itself as well,
 * since a wrong key shows up in Decrypt as nothing more than a failed tag.
 */
#include "operator/pkg/util/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/program/seal.h"

namespace vexa::opsutil {
namespace {

using ::testing::MatchesRegex;

// Two digits make one byte, so "0a0b" gives 10 and 11. An odd last digit is dropped, and std::stoi
// throws on a pair with no hex digit to read.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> sealText(std::string_view text, std::string_view passphrase) {
  return sandbox::seal(sandbox::textBytes(text), passphrase);
}

void expectAuthenticationFailure(const DecryptResult& result) {
  EXPECT_EQ(result.error, std::string(kAuthenticationFailed));
  EXPECT_TRUE(result.plaintext.empty());
}

// Computed once with a third implementation of AES-GCM, nonce 00 01 .. 0b: it pins the key rule (the 32 hex
// characters, not the 16 digest bytes) independently of both the sealing and the opening code here.
TEST(DecryptTest, OpensKnownAnswers) {
  struct Case {
    const char* passphrase;
    const char* sealedHex;
    const char* plaintext;
  };
  const Case cases[] = {
      {"pass", "000102030405060708090a0b95fc7d4bd02c017a9e4e317b98b67787da0e51126e", "zelmo"},
      {"", "000102030405060708090a0bd0af5f279c993b948ce46d52ed17f30c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    const std::vector<std::uint8_t> sealed = fromHex(c.sealedHex);
    const DecryptResult opened = Decrypt(sealed, c.passphrase);
    EXPECT_EQ(opened.error, std::nullopt);
    EXPECT_EQ(opened.plaintext, bytesOf(c.plaintext));

    // Both answers begin with 00 to 0b, so sealing under that nonce must give the same bytes; with
    // another nonce the comparison could not hold.
    sandbox::SealNonce nonce;
    for (std::uint8_t i = 0; i < nonce.size(); ++i) nonce[i] = i;
    EXPECT_EQ(sandbox::sealWithNonce(sandbox::textBytes(c.plaintext), c.passphrase, nonce), sealed);
  }
}

TEST(DecryptTest, OpensWhatTheSandboxSealed) {
  for (std::size_t length : {0, 1, 16, 1000}) {
    for (std::string passphrase : {"", "pass", "pass phrase with spaces", "grüße\n\t"}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", passphrase '" + passphrase + "'");
      std::vector<std::uint8_t> plaintext(length);
      // The values wrap at 256 (index 37 gives 262, stored as 6), and as the step of 7 is odd they
      // repeat only after 256 bytes, so swapped blocks would show.
      for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + 3);
      const std::vector<std::uint8_t> sealed = sandbox::seal(plaintext, passphrase);
      ASSERT_EQ(sealed.size(), length + 28);
      const DecryptResult opened = Decrypt(sealed, passphrase);
      EXPECT_EQ(opened.error, std::nullopt);
      EXPECT_EQ(opened.plaintext, plaintext);
    }
  }
}

TEST(DecryptTest, ShortValuesFailWithoutPlaintext) {
  const std::vector<std::uint8_t> sealed = sealText("", "pass");
  ASSERT_EQ(sealed.size(), 28u);
  // Lengths 0 to 11 cannot hold the nonce, 12 to 27 hold it but not a whole tag, and 28, the
  // complete value, is left out because it would open.
  for (std::size_t length = 0; length < sealed.size(); ++length) {
    SCOPED_TRACE(length);
    const DecryptResult opened = Decrypt(std::span<const std::uint8_t>(sealed).first(length), "pass");
    if (length < 12) {
      EXPECT_EQ(opened.error, "sealed value too short: no nonce");
      EXPECT_TRUE(opened.plaintext.empty());
    } else {
      expectAuthenticationFailure(opened);
    }
  }
}

TEST(DecryptTest, PassphraseIsTakenByteForByte) {
  const std::vector<std::uint8_t> sealed = sealText("zelmo", "s3cret");
  // Shows that the value opens at all; otherwise the failures below would prove nothing about the
  // passphrase.
  ASSERT_EQ(Decrypt(sealed, "s3cret").plaintext, bytesOf("zelmo"));
  for (std::string other :
       {"s3cret ", "s3cret\n", "s3cret\r\n", " s3cret", "S3cret", "s3cre", "", "s3cret-other"}) {
    SCOPED_TRACE("'" + other + "'");
    expectAuthenticationFailure(Decrypt(sealed, other));
  }
}

TEST(DecryptTest, EveryFlippedBitFails) {
  const std::vector<std::uint8_t> sealed = sealText("zelmo", "pass");
  ASSERT_EQ(sealed.size(), 33u);
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    std::vector<std::uint8_t> changed = sealed;
    // Bit 13 is bit 5 of byte 1, mask 0x20. The 264 rounds reach the nonce (bits 0 to 95), the
    // ciphertext (96 to 135) and the tag (136 to 263).
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expectAuthenticationFailure(Decrypt(changed, "pass"));
  }
}

TEST(DecryptTest, TrailingOrMissingBytesFail) {
  const std::vector<std::uint8_t> sealed = sealText("monitor", "pass");
  std::vector<std::uint8_t> longer = sealed;
  // The tag is taken from the end, so one more byte moves it along: its old first byte now counts
  // as ciphertext.
  longer.push_back(0);
  expectAuthenticationFailure(Decrypt(longer, "pass"));
  expectAuthenticationFailure(
      Decrypt(std::span<const std::uint8_t>(sealed).first(sealed.size() - 1), "pass"));
  // Without its first byte the value takes its nonce from the old bytes 1 to 12, the last of which
  // was ciphertext, and is still long enough to reach the tag check.
  expectAuthenticationFailure(Decrypt(std::span<const std::uint8_t>(sealed).subspan(1), "pass"));
}

// The RFC 1321 test suite and a few passphrases of our own.
TEST(DecryptKeyText, IsTheLowerCaseHexMd5) {
  struct Case {
    // A std::string, not a C string, so that the zero byte inside one of the texts is kept and
    // hashed.
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("nul\0inside", 10), nullptr},
      {"pass\n", nullptr},
      {"grüße", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const detail::KeyText key = detail::createHash(c.text);
    ASSERT_EQ(key.error, std::nullopt);
    EXPECT_THAT(key.hex, MatchesRegex("[0-9a-f]{32}"));
    if (c.hex != nullptr) {
      EXPECT_EQ(key.hex, c.hex);
    }
  }
  // The bytes count, all of them.
  EXPECT_NE(detail::createHash(std::string("nul\0inside", 10)).hex, detail::createHash("nul").hex);
  EXPECT_NE(detail::createHash("pass\n").hex, detail::createHash("pass").hex);
}

}  // namespace
}  // namespace vexa::opsutil
