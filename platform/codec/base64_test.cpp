#include "platform/codec/base64.h"

#include <gtest/gtest.h>

namespace vexa::codec {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesPaddedAndDecodesBack) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},  // both characters beyond the letters and digits
      {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encodeBase64(bytes), text);
    const auto decoded = decodeBase64(text);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(decoded));
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(decoded), bytes);
  }
}

TEST(Base64, LineBreaksAreIgnoredAnywhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"\r\nZm9v\n", "foo"},
      {"Z\nm\r9\nv", "foo"},
      {"Zm9vYg=\r\n=", "foob"},  // between the two fills
      {"Zm9vYg==\n\n", "foob"},  // after the end
      {"\n", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto decoded = decodeBase64(text);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(decoded));
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(decoded), bytesOf(expected));
  }
}

TEST(Base64, MalformedTextNamesTheOffendingOffset) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"Zg", 0},        // a cut-off group without fill
      {"Zm9vYg", 4},    // the same after a whole group
      {"Zg=", 3},       // the second fill is missing
      {"Zm9v!", 4},     // outside the alphabet
      {"Zm 9v", 2},     // blanks are not skipped
      {"Zm9v-_==", 4},  // the URL alphabet is not accepted
      {"=Zg=", 0},      // a fill cannot open a group
      {"Z=g=", 1},      // nor stand second
      {"Zg=g", 3},      // after a fill only another fill
      {"Zg==Zg==", 4},  // data after the fill
      {"Zg==\nZ", 5},   // also after a line break
      {"Zm8==", 4},     // a fill too many
  };
  for (const auto& [text, offset] : cases) {
    SCOPED_TRACE(text);
    const auto decoded = decodeBase64(text);
    ASSERT_TRUE(std::holds_alternative<Base64Error>(decoded));
    EXPECT_EQ(std::get<Base64Error>(decoded).offset, offset);
  }
}

}  // namespace
}  // namespace vexa::codec
