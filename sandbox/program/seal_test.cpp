/*
 * Checks the sealed size, how the result depends on nonce and passphrase, and the random text
 * generator, without decrypting anything.
 */
#include "sandbox/program/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vexa::sandbox {
namespace {

TEST(SealTest, EachSealingTakesAFreshNonce) {
  std::set<std::vector<std::uint8_t>> nonces;
  for (int i = 0; i < 16; ++i) {
    const std::vector<std::uint8_t> sealed = seal(textBytes("zelmo"), "pass");
    ASSERT_EQ(sealed.size(), 5u + 28u);
    nonces.emplace(sealed.begin(), sealed.begin() + kSealNonceSize);
  }
  // The set drops duplicates, so a size of 16 means that no nonce came twice.
  EXPECT_EQ(nonces.size(), 16u);
}

TEST(SealTest, WithAGivenNonceTheResultIsFixed) {
  const SealNonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const std::vector<std::uint8_t> first = sealWithNonce(textBytes("zelmo"), "pass", nonce);
  EXPECT_EQ(first, sealWithNonce(textBytes("zelmo"), "pass", nonce));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), first.begin()));
  // The trailing space alone makes another passphrase; as both results start with the same nonce,
  // the difference must lie in the ciphertext or tag.
  EXPECT_NE(first, sealWithNonce(textBytes("zelmo"), "pass ", nonce));
}

TEST(SealTest, RandomAlphanumericTakesItsCharactersFromTheAlphabet) {
  // 0 draws no random bytes at all, and 300 needs at least five batches of 64, so refilling is
  // covered too.
  for (std::size_t length : {0, 1, 20, 300}) {
    SCOPED_TRACE(length);
    const std::string text = randomAlphanumeric(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_THAT(text, ::testing::MatchesRegex("[A-Za-z0-9]*"));
  }
  EXPECT_NE(randomAlphanumeric(20), randomAlphanumeric(20));
  // 3000 characters miss one of the 62 with a chance of about e^-48; a generator stuck on a part would.
  const std::string many = randomAlphanumeric(3000);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 62u);
}

}  // namespace
}  // namespace vexa::sandbox
