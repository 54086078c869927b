/*
 * Checks the codec functions with fixed tables of input and expected result, covering both
 * accepted and refused text, and checks random names by their shape. Inputs with zero bytes are
 * built with an explicit length, because a plain C string would end at the first one.
 */
#include "kit/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

namespace {

// The marker keeps a refused decode apart from a successful decode to an empty string.
std::string str(const std::optional<std::vector<std::uint8_t>>& v) { return v ? std::string(v->begin(), v->end()) : "<none>"; }

// The length of 16 keeps the zero bytes; the tests cut it to 8 bytes, just enough to match, and to
// 7, one too few.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(SniffImageMime, ByFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> mime;
  } cases[] = {
      {kPng.substr(0, 8), "image/png"},
      {kPng.substr(0, 7), std::nullopt},
      {"\xff\xd8", std::nullopt},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"GIF88a", std::nullopt},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
      {std::string("MM\0*", 4), "image/tiff"},
      {std::string("II*\0", 4), "image/tiff"},
      {"MM\0", std::nullopt},
      {"hello world", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::sniff_image_mime(bytes_of(c.bytes)), c.mime) << c.bytes;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : vectors) {
    EXPECT_EQ(kit::base64_encode(std::string_view(plain)), enc);
    EXPECT_EQ(str(kit::base64_decode(enc)), plain);
  }
}

TEST(Base64, StrictDecodeRefusesMalformedText) {
  // "Zh==" and "Zm9=" have correct lengths and symbols but non-zero spare bits; "Zg==Zg==" has
  // padding in the middle, and "Zm-v" uses the other alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9v", "Zh==", "Zm9=", "Zm-v", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(kit::base64_decode(bad)) << bad;
  }
}

TEST(Base64Url, UsesUrlAlphabetWithoutPadding) {
  // These bits split into 62, 63, 63, 62, the two values on which the alphabets differ.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(kit::base64_encode(std::span(bytes)), "+//+");
  EXPECT_EQ(kit::base64url_encode(std::span(bytes)), "-__-");
  EXPECT_EQ(kit::base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(str(kit::base64url_decode("Zg")), "f");
  EXPECT_EQ(str(kit::base64url_decode("Zg==")), "f");
  EXPECT_FALSE(kit::base64url_decode("+//+"));
  EXPECT_FALSE(kit::base64url_decode("Z"));
}

TEST(Random, HexNamesHaveTheRightLengthAndDiffer) {
  auto a = kit::random_hex(16), b = kit::random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 128 random bits are equal by chance with negligible probability.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
