// The decoder of pictures from outside: PNG and JPEG decoded, everything else refused, the
// claimed size checked first, and crafted pictures refused without reading or writing out of
// bounds (the sanitizer build runs these too).
#include "picture/picture.h"

#include <gtest/gtest.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include "picture/crafted_pictures.h"

namespace picture {
namespace {

void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// w × h pixels: the left half red, the right half blue.
std::string halves(int w, int h, bool jpeg) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = x < w / 2 ? 255 : 0, p[1] = 0, p[2] = x < w / 2 ? 0 : 255;
    }
  std::string out;
  if (jpeg) stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 95);
  else stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

TEST(Picture, DecodesPngAndJpegToRgba) {
  for (bool jpeg : {false, true}) {
    SCOPED_TRACE(jpeg ? "JPEG" : "PNG");
    const std::string in = halves(300, 200, jpeg);
    auto header = read_header(in);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, jpeg ? Format::jpeg : Format::png);
    EXPECT_EQ(header->width, 300u);
    EXPECT_EQ(header->height, 200u);
    auto px = decode_rgba(in, Limits{});
    ASSERT_TRUE(px) << px.error().chain();
    ASSERT_EQ(px->width, 300);
    ASSERT_EQ(px->height, 200);
    ASSERT_EQ(px->pixels.size(), 300u * 200u * 4u);
    const unsigned char* left = &px->pixels[(100 * 300 + 20) * 4];
    const unsigned char* right = &px->pixels[(100 * 300 + 280) * 4];
    EXPECT_GT(left[0], 240);
    EXPECT_LT(left[2], 16);
    EXPECT_LT(right[0], 16);
    EXPECT_GT(right[2], 240);
    EXPECT_EQ(left[3], 255);
  }
}

TEST(Picture, RefusedBeforeDecoding) {
  std::string gif = "GIF89a";
  gif += std::string("\x2c\x01\x2c\x01\x00\x00\x00", 7);
  std::string bmp = "BM";
  bmp += std::string(24, '\0');  // 0 × 0: within every limit
  std::string huge("\x89PNG\r\n\x1a\n", 8);
  huge += testing::png_ihdr(30000, 30000, 2);
  struct Case {
    const char* what;
    std::string bytes;
    Limits limits;
    std::string error;
  } cases[] = {
      {"GIF", gif, {}, "不支持 GIF 图片"},
      {"BMP", bmp, {}, "不认识的图片格式"},
      {"no picture", "plain text", {}, "不认识的图片格式"},
      {"a header that claims 30000 x 30000", huge, {}, "图片太大"},
      {"over a smaller limit", halves(300, 200, false), {256, 1'000'000}, "图片太大"},
      {"over a pixel limit", halves(300, 200, true), {8192, 50'000}, "图片太大"},
  };
  for (const auto& c : cases) {
    auto px = decode_rgba(c.bytes, c.limits);
    ASSERT_FALSE(px) << c.what;
    EXPECT_EQ(px.error().message(), c.error) << c.what;
  }
}

TEST(Picture, CraftedPicturesAreRefusedAsCorrupt) {
  using testing::PngFault;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"JPEG: a Huffman table with 4080 codes", testing::jpeg_with_bad_huffman_counts()},
      {"PNG: image data that ends early", testing::crafted_png(PngFault::short_image_data)},
      {"PNG: a header with a wrong CRC", testing::crafted_png(PngFault::bad_header_crc)},
      {"PNG: a palette picture without a palette", testing::crafted_png(PngFault::palette_without_plte)},
      {"PNG: rows with unknown filters", testing::crafted_png(PngFault::rows_with_bad_filters)},
  };
  for (const auto& c : cases) {
    auto header = read_header(c.bytes);
    ASSERT_TRUE(header) << c.what << ": the header itself is well formed";
    auto px = decode_rgba(c.bytes, Limits{});
    ASSERT_FALSE(px) << c.what;
    EXPECT_EQ(px.error().message(), "图片解码失败") << c.what;
    EXPECT_GT(px.error().messages().size(), 1u) << c.what << ": the library's text follows";
  }
}

}  // namespace
}  // namespace picture
