#include "picture/picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <jpeglib.h>
#include <png.h>

namespace picture {

namespace {

std::uint32_t be16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[1]) << 8 | p[0]; }
std::uint32_t le32(const unsigned char* p) { return le16(p + 2) << 16 | le16(p); }

bool too_large(std::uint64_t w, std::uint64_t h, const Limits& l) {
  return w > l.max_side || h > l.max_side || w * h > l.max_pixels;
}

kit::Error decode_failed(std::string_view why) { return kit::Error(std::string(why)).context("图片解码失败"); }

kit::Result<Rgba> decode_png(std::string_view bytes, const Limits& limits) {
  // libpng's simplified reader: its errors come back as a failed call with a message.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return kit::fail(decode_failed(image.message));
  if (too_large(image.width, image.height, limits)) {
    png_image_free(&image);
    return kit::fail("图片太大");
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return kit::fail(decode_failed(why));
  }
  return out;
}

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back
// into decode_jpeg with the library's text.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->back, 1);
}

void jpeg_quiet(j_common_ptr, int) {}  // warnings (a corrupt but readable picture) are not printed

// Nothing with a destructor is created between setjmp and the calls that may jump back, so the
// jump skips no clean-up; `out` lives outside and is released normally.
bool decode_jpeg_into(std::string_view bytes, const Limits& limits, Rgba& out, std::string& why, bool& large) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_error_exit;
  errors.mgr.emit_message = jpeg_quiet;
  errors.text[0] = '\0';
  if (setjmp(errors.back)) {
    why = errors.text;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // The library's memory for this picture: bounded by what a picture within the limits needs.
  cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_pixels * 8);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (too_large(cinfo.image_width, cinfo.image_height, limits)) {
    large = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

kit::Result<Rgba> decode_jpeg(std::string_view bytes, const Limits& limits) {
  if (bytes.size() > std::numeric_limits<unsigned long>::max()) return kit::fail("图片太大");
  Rgba out;
  std::string why;
  bool large = false;
  if (!decode_jpeg_into(bytes, limits, out, why, large)) {
    if (large) return kit::fail("图片太大");
    return kit::fail(decode_failed(why));
  }
  return out;
}

}  // namespace

std::optional<Header> read_header(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n >= 24 && bytes.starts_with("\x89PNG\r\n\x1a\n") && bytes.substr(12, 4) == "IHDR")
    return Header{Format::png, be32(b + 16), be32(b + 20)};
  if (n >= 10 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")))
    return Header{Format::gif, le16(b + 6), le16(b + 8)};
  if (n >= 26 && bytes.starts_with("BM")) {
    const auto w = static_cast<std::int32_t>(le32(b + 18));
    const auto h = static_cast<std::int32_t>(le32(b + 22));
    return Header{Format::bmp, w < 0 ? 0u : static_cast<std::uint64_t>(w),
                  static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
  }
  if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    // Walk the segments to the first start of frame (SOF0..SOF15 but DHT, JPG and DAC).
    std::size_t at = 2;
    while (at + 4 <= n) {
      if (b[at] != 0xFF) return std::nullopt;
      const unsigned char marker = b[at + 1];
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        at += 2;
        continue;
      }
      const std::size_t length = be16(b + at + 2);
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        if (at + 9 > n) return std::nullopt;
        return Header{Format::jpeg, be16(b + at + 7), be16(b + at + 5)};
      }
      if (length < 2) return std::nullopt;
      at += 2 + length;
    }
  }
  return std::nullopt;
}

kit::Result<Rgba> decode_rgba(std::string_view bytes, const Limits& limits) {
  const auto header = read_header(bytes);
  if (!header) return kit::fail("不认识的图片格式");
  // The header alone: nothing is decoded for a picture we would refuse.
  if (too_large(header->width, header->height, limits)) return kit::fail("图片太大");
  switch (header->format) {
    case Format::png: return decode_png(bytes, limits);
    case Format::jpeg: return decode_jpeg(bytes, limits);
    case Format::gif: return kit::fail("不支持 GIF 图片");
    case Format::bmp: break;
  }
  return kit::fail("不认识的图片格式");
}

}  // namespace picture
