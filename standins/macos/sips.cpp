// sips: only what the application asks of it, converting a picture to JPEG, turning and
// mirroring it:
//   sips -s format jpeg -s formatOptions <quality> [-r <degrees>] [-f horizontal|vertical] <file> [--out <file>]
// HEIF is decoded with libheif (its own rotation and mirroring left out, as the camera's EXIF
// orientation is what counts and is copied into the output); JPEG and PNG with stb. Every
// picture's dimensions are checked before any pixel is decoded: the files come from outside.
// sips.json switches: {"output": "png"} writes a PNG instead of the JPEG asked for.
#include <libheif/heif.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include "state.h"
#include "tools.h"

namespace standin {

namespace {

constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint64_t kMaxPixels = 100'000'000;

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::optional<std::uint16_t> orientation;
};

int fail(const std::string& message) {
  std::cerr << "Error: " << message << std::endl;
  return 1;
}

bool size_ok(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels; }

// Orientation (tag 274) from TIFF data.
std::optional<std::uint16_t> tiff_orientation(const std::uint8_t* t, std::size_t n) {
  if (n < 8 || t[0] != t[1] || (t[0] != 'I' && t[0] != 'M')) return std::nullopt;
  bool le = t[0] == 'I';
  auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 2 > n) return std::nullopt;
    return le ? (t[at] | (t[at + 1] << 8)) : ((t[at] << 8) | t[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > n) return std::nullopt;
    return le ? (t[at] | (t[at + 1] << 8) | (t[at + 2] << 16) | (static_cast<std::uint32_t>(t[at + 3]) << 24))
              : ((static_cast<std::uint32_t>(t[at]) << 24) | (t[at + 1] << 16) | (t[at + 2] << 8) | t[at + 3]);
  };
  auto ifd = u32(4);
  if (!ifd) return std::nullopt;
  auto count = u16(*ifd);
  if (!count) return std::nullopt;
  for (std::uint32_t k = 0; k < *count; ++k) {
    std::size_t e = *ifd + 2 + 12 * k;
    auto tag = u16(e);
    if (!tag) break;
    if (*tag == 274)
      if (auto v = u16(e + 8)) return static_cast<std::uint16_t>(*v);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> jpeg_orientation(const std::string& b) {
  std::size_t i = 2;
  while (i + 4 <= b.size() && static_cast<unsigned char>(b[i]) == 0xFF) {
    unsigned char marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xDA || marker == 0xD9) break;
    std::size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (len < 2 || i + 2 + len > b.size()) break;
    if (marker == 0xE1 && len > 8 && b.compare(i + 4, 6, std::string("Exif\0\0", 6)) == 0)
      return tiff_orientation(reinterpret_cast<const std::uint8_t*>(b.data()) + i + 10, len - 8);
    i += 2 + len;
  }
  return std::nullopt;
}

bool is_heif(const std::string& b) { return b.size() >= 12 && b.compare(4, 4, "ftyp") == 0; }

std::optional<std::string> decode_heif(const std::string& bytes, Picture& out) {
  heif_context* ctx = heif_context_alloc();
  std::optional<std::string> error;
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  heif_decoding_options* opts = nullptr;
  do {
    heif_error e = heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr);
    if (e.code != heif_error_Ok) {
      error = std::string("cannot read the HEIF file: ") + e.message;
      break;
    }
    e = heif_context_get_primary_image_handle(ctx, &handle);
    if (e.code != heif_error_Ok) {
      error = std::string("no primary image: ") + e.message;
      break;
    }
    int w = heif_image_handle_get_ispe_width(handle), h = heif_image_handle_get_ispe_height(handle);
    if (w <= 0 || h <= 0) w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
    if (!size_ok(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h))) {
      error = "the picture is too large (" + std::to_string(w) + "x" + std::to_string(h) + ")";
      break;
    }
    heif_item_id exif_id;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &exif_id, 1) == 1) {
      std::size_t n = heif_image_handle_get_metadata_size(handle, exif_id);
      std::vector<std::uint8_t> exif(n);
      if (n > 4 && heif_image_handle_get_metadata(handle, exif_id, exif.data()).code == heif_error_Ok) {
        // The block begins with the offset of the TIFF header after these 4 bytes.
        std::size_t skip = 4 + ((exif[0] << 24) | (exif[1] << 16) | (exif[2] << 8) | exif[3]);
        if (skip < n) out.orientation = tiff_orientation(exif.data() + skip, n - skip);
      }
    }
    opts = heif_decoding_options_alloc();
    opts->ignore_transformations = 1;
    e = heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, opts);
    if (e.code != heif_error_Ok) {
      error = std::string("cannot decode the HEIF picture: ") + e.message;
      break;
    }
    int stride = 0;
    const std::uint8_t* px = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    out.width = heif_image_get_width(img, heif_channel_interleaved);
    out.height = heif_image_get_height(img, heif_channel_interleaved);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y)
      std::memcpy(out.rgb.data() + static_cast<std::size_t>(y) * out.width * 3, px + static_cast<std::size_t>(y) * stride,
                  static_cast<std::size_t>(out.width) * 3);
  } while (false);
  if (opts) heif_decoding_options_free(opts);
  if (img) heif_image_release(img);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return error;
}

std::optional<std::string> decode_other(const std::string& bytes, Picture& out) {
  auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return "not a picture sips can read";
  if (!size_ok(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
    return "the picture is too large (" + std::to_string(w) + "x" + std::to_string(h) + ")";
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 3);
  if (!px) return std::string("cannot decode the picture: ") + stbi_failure_reason();
  out.width = w;
  out.height = h;
  out.rgb.assign(px, px + static_cast<std::size_t>(w) * h * 3);
  stbi_image_free(px);
  if (bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xFF) out.orientation = jpeg_orientation(bytes);
  return std::nullopt;
}

void flip(Picture& p, bool horizontal) {
  std::vector<std::uint8_t> out(p.rgb.size());
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      int sx = horizontal ? p.width - 1 - x : x, sy = horizontal ? y : p.height - 1 - y;
      std::memcpy(&out[(static_cast<std::size_t>(y) * p.width + x) * 3], &p.rgb[(static_cast<std::size_t>(sy) * p.width + sx) * 3], 3);
    }
  p.rgb.swap(out);
}

// Clockwise, as sips turns.
void rotate(Picture& p, int degrees) {
  degrees = ((degrees % 360) + 360) % 360;
  for (int turn = 0; turn < degrees / 90; ++turn) {
    std::vector<std::uint8_t> out(p.rgb.size());
    int nw = p.height, nh = p.width;
    for (int y = 0; y < nh; ++y)
      for (int x = 0; x < nw; ++x) {
        int sx = y, sy = p.height - 1 - x;
        std::memcpy(&out[(static_cast<std::size_t>(y) * nw + x) * 3], &p.rgb[(static_cast<std::size_t>(sy) * p.width + sx) * 3], 3);
      }
    p.rgb.swap(out);
    p.width = nw;
    p.height = nh;
  }
}

void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// An APP1 segment that carries only the orientation, as the camera's EXIF would.
std::string exif_segment(std::uint16_t orientation) {
  std::string tiff("II\x2a\x00\x08\x00\x00\x00", 8);
  tiff += std::string("\x01\x00", 2);                                          // one entry
  tiff += std::string("\x12\x01\x03\x00\x01\x00\x00\x00", 8);                  // 274, SHORT, 1
  tiff += static_cast<char>(orientation & 0xFF);
  tiff += static_cast<char>(orientation >> 8);
  tiff += std::string("\x00\x00\x00\x00\x00\x00", 6);                          // pad, next IFD 0
  std::string body = std::string("Exif\0\0", 6) + tiff;
  std::size_t len = body.size() + 2;
  return std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + body;
}

}  // namespace

int sips_main(const Context& ctx, Args args) {
  std::string format, source, target;
  int quality = 80;
  std::optional<int> degrees;
  std::optional<std::string> mirror;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "-s") {
      auto key = next(), value = next();
      if (!key || !value) return fail("-s needs a key and a value");
      if (*key == "format") format = *value;
      else if (*key == "formatOptions") quality = std::atoi(value->c_str());
      else return fail("the stand-in sips does not set " + *key);
    } else if (a == "-r") {
      auto v = next();
      if (!v) return fail("-r needs degrees");
      degrees = std::atoi(v->c_str());
    } else if (a == "-f") {
      auto v = next();
      if (!v || (*v != "horizontal" && *v != "vertical")) return fail("-f needs horizontal or vertical");
      mirror = *v;
    } else if (a == "--out") {
      auto v = next();
      if (!v) return fail("--out needs a file");
      target = *v;
    } else if (a.starts_with("-")) {
      return fail("the stand-in sips does not know " + a);
    } else if (source.empty()) {
      source = a;
    } else {
      return fail("one file at a time");
    }
  }
  if (source.empty()) return fail("no file given");
  if (!format.empty() && format != "jpeg") return fail("the stand-in sips writes only jpeg");
  if (target.empty()) target = source;

  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::cerr << "Warning: " << source << " not a valid file - skipping" << std::endl;
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string bytes = buf.str();
  Picture pic;
  auto problem = is_heif(bytes) ? decode_heif(bytes, pic) : decode_other(bytes, pic);
  if (problem) return fail(source + ": " + *problem);
  if (mirror) flip(pic, *mirror == "horizontal");
  if (degrees) rotate(pic, *degrees);

  auto switches = read_json(ctx.state / "sips.json", Json::object());
  if (!switches) return internal_error("sips", switches.error());
  std::string encoded;
  if (switches->value("output", std::string()) == "png") {
    stbi_write_png_to_func(append, &encoded, pic.width, pic.height, 3, pic.rgb.data(), pic.width * 3);
  } else {
    stbi_write_jpg_to_func(append, &encoded, pic.width, pic.height, 3, pic.rgb.data(), quality);
    if (pic.orientation && encoded.size() > 2) encoded.insert(2, exif_segment(*pic.orientation));
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  out.close();
  if (!out) return fail("cannot write " + target);
  std::cout << source << "\n  " << target << std::endl;
  return 0;
}

}  // namespace standin
