// Pictures from outside (share codes, the backend, the model): what their header claims, and
// their pixels. Every decode of such a picture goes through here, and only PNG (libpng) and
// JPEG (libjpeg-turbo) are decoded: both libraries check the data they read, and no Part needs
// any other format. The size a header claims is checked before a single pixel is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace picture {

enum class Format { png, jpeg, gif, bmp };

// The format and the dimensions a picture's header claims, read without decoding anything.
// None when the bytes start no picture of these formats, or the header is cut short.
struct Header {
  Format format;
  std::uint64_t width = 0, height = 0;
};
std::optional<Header> read_header(std::string_view bytes);

// Decoded pixels: width × height × 4 bytes, RGBA, rows top to bottom.
struct Rgba {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// Larger pictures are refused before decoding.
struct Limits {
  std::uint32_t max_side = 8192;
  std::uint64_t max_pixels = 24'000'000;
};

// Decodes a PNG or a JPEG. Errors: "图片太大" (the header, or the decoder's own reading of
// it, passes the limits), "不支持 GIF 图片", "不认识的图片格式" (BMP and anything else), and
// "图片解码失败" with the library's text as its cause for a corrupt picture.
kit::Result<Rgba> decode_rgba(std::string_view bytes, const Limits& limits);

}  // namespace picture
