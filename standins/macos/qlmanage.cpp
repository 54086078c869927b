// qlmanage: only the thumbnail the application asks for:
//   qlmanage -t -s <size> -o <folder> <file>...
// writes "<file name>.png" into the folder, its longest side at most <size>. The kind is
// picked by content (libmagic): pictures are decoded with stb after their dimensions are
// checked (the files come from outside); a PDF's first page comes from pdftoppm, run by
// absolute path with a time limit; text shows its first lines in Noto Sans CJK; anything else
// gets no picture, as Quick Look has no generator for it.
// qlmanage.json switches: {"output": "none"} writes no picture; {"output": "empty"} an empty file.
#include <magic.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

#include "kit/process.h"
#include "state.h"
#include "tools.h"

namespace standin {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxSide = 16384;
constexpr std::uint64_t kMaxPixels = 100'000'000;
constexpr int kMaxThumbnail = 4096;
constexpr const char* kPdftoppm = "/usr/bin/pdftoppm";
constexpr const char* kFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr std::chrono::seconds kPdfLimit{20};

struct Rgba {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // 4 bytes a pixel
};

int usage(const std::string& why) {
  std::cerr << "qlmanage: " << why << "\nUsage: qlmanage -t -s size -o dir file..." << std::endl;
  return 1;
}

std::string mime_of(const fs::path& file) {
  magic_t cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  if (cookie == nullptr) return "";
  std::string out;
  if (magic_load(cookie, nullptr) == 0)
    if (const char* m = magic_file(cookie, file.c_str())) out = m;
  magic_close(cookie);
  return out;
}

// Scales down (never up) so the longest side is at most `size`.
Rgba fit(const Rgba& in, int size) {
  int longest = std::max(in.width, in.height);
  if (longest <= size) return in;
  Rgba out;
  out.width = std::max(1, static_cast<int>(static_cast<long>(in.width) * size / longest));
  out.height = std::max(1, static_cast<int>(static_cast<long>(in.height) * size / longest));
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  stbir_resize_uint8(in.pixels.data(), in.width, in.height, 0, out.pixels.data(), out.width, out.height, 0, 4);
  return out;
}

std::optional<Rgba> decode_picture(const fs::path& file) {
  int w = 0, h = 0, n = 0;
  if (!stbi_info(file.c_str(), &w, &h, &n)) return std::nullopt;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || static_cast<std::uint64_t>(w) * h > kMaxPixels) return std::nullopt;
  unsigned char* data = stbi_load(file.c_str(), &w, &h, &n, 4);
  if (data == nullptr) return std::nullopt;
  Rgba out{w, h, std::vector<unsigned char>(data, data + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(data);
  return out;
}

// Page 1 through pdftoppm into a PNG of its own, then decoded like any picture.
std::optional<Rgba> render_pdf(const fs::path& file, const fs::path& folder, int size) {
  fs::path prefix = folder / ".qlmanage-page";
  kit::ProcessOptions run;
  run.program = kPdftoppm;
  run.args = {"-png", "-f", "1", "-l", "1", "-singlefile", "-scale-to", std::to_string(size), file.native(), prefix.native()};
  auto done = kit::run_process(run, kPdfLimit);
  fs::path page = prefix.native() + ".png";
  std::optional<Rgba> out;
  if (done && !done->timed_out && done->status.success()) out = decode_picture(page);
  std::error_code ec;
  fs::remove(page, ec);
  return out;
}

// The first lines of a text file, dark on white, in a square of `size`.
std::optional<Rgba> render_text(const fs::path& file, int size) {
  std::ifstream font_in(kFont, std::ios::binary);
  std::vector<unsigned char> font((std::istreambuf_iterator<char>(font_in)), std::istreambuf_iterator<char>());
  stbtt_fontinfo info;
  if (font.empty() || !stbtt_InitFont(&info, font.data(), stbtt_GetFontOffsetForIndex(font.data(), 0))) return std::nullopt;
  Rgba out{size, size, std::vector<unsigned char>(static_cast<std::size_t>(size) * size * 4, 255)};
  float px = std::max(8.0f, size / 24.0f);
  float scale = stbtt_ScaleForPixelHeight(&info, px);
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
  float line_height = (ascent - descent + gap) * scale;
  float margin = px / 2;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  float baseline = margin + ascent * scale;
  while (baseline - descent * scale < size && std::getline(in, line)) {
    float x = margin;
    for (std::size_t i = 0; i < line.size() && x < size - margin;) {
      // UTF-8 by hand: the font's cmap wants code points.
      auto b = static_cast<unsigned char>(line[i]);
      int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
      std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (int k = 1; k < len && i + k < line.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
      i += static_cast<std::size_t>(len);
      if (cp == '\t') cp = ' ';
      int advance = 0, lsb = 0;
      stbtt_GetCodepointHMetrics(&info, static_cast<int>(cp), &advance, &lsb);
      int x0, y0, x1, y1;
      stbtt_GetCodepointBitmapBox(&info, static_cast<int>(cp), scale, scale, &x0, &y0, &x1, &y1);
      int gw = x1 - x0, gh = y1 - y0;
      if (gw > 0 && gh > 0 && gw < size && gh < size) {
        std::vector<unsigned char> glyph(static_cast<std::size_t>(gw) * gh);
        stbtt_MakeCodepointBitmap(&info, glyph.data(), gw, gh, gw, scale, scale, static_cast<int>(cp));
        for (int gy = 0; gy < gh; ++gy)
          for (int gx = 0; gx < gw; ++gx) {
            int X = static_cast<int>(x) + x0 + gx, Y = static_cast<int>(baseline) + y0 + gy;
            if (X < 0 || Y < 0 || X >= size || Y >= size) continue;
            unsigned char a = glyph[static_cast<std::size_t>(gy) * gw + gx];
            unsigned char* p = &out.pixels[(static_cast<std::size_t>(Y) * size + X) * 4];
            for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(p[c] - (p[c] - 34) * a / 255);
          }
      }
      x += advance * scale;
    }
    baseline += line_height;
  }
  return out;
}

}  // namespace

int qlmanage_main(const Context& ctx, Args args) {
  bool thumbnail = false;
  int size = 128;
  fs::path folder;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-t") {
      thumbnail = true;
    } else if (a == "-s" || a == "-o") {
      if (i + 1 >= args.size()) return usage("missing value after " + a);
      if (a == "-o") {
        folder = args[++i];
        continue;
      }
      try {
        size = std::stoi(args[++i]);
      } catch (const std::exception&) {
        return usage("bad size " + args[i]);
      }
      if (size <= 0 || size > kMaxThumbnail) return usage("bad size " + args[i]);
    } else if (a.starts_with("-")) {
      return usage("unknown option " + a);
    } else {
      files.emplace_back(a);
    }
  }
  if (!thumbnail || folder.empty() || files.empty()) return usage("only -t -s N -o DIR FILE is known here");
  auto switches = read_json(ctx.state / "qlmanage.json", Json::object());
  if (!switches) return internal_error("qlmanage", switches.error());
  std::string output = switches->value("output", "");
  for (const auto& file : files) {
    fs::path target = folder / (file.filename().native() + ".png");
    if (output == "none") continue;
    if (output == "empty") {
      std::ofstream(target, std::ios::binary);
      continue;
    }
    std::string mime = mime_of(file);
    std::optional<Rgba> picture;
    if (mime.starts_with("image/")) picture = decode_picture(file);
    else if (mime == "application/pdf") picture = render_pdf(file, folder, size);
    else if (mime.starts_with("text/")) picture = render_text(file, size);
    if (!picture) {
      std::cerr << "qlmanage: no thumbnail for " << file.native() << " (" << mime << ")" << std::endl;
      continue;
    }
    Rgba fitted = fit(*picture, size);
    if (!stbi_write_png(target.c_str(), fitted.width, fitted.height, 4, fitted.pixels.data(), fitted.width * 4))
      std::cerr << "qlmanage: cannot write " << target.native() << std::endl;
  }
  return 0;
}

}  // namespace standin
