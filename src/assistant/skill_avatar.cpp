// Skill pictures: whatever the model, the backend or a share code hands us becomes a
// 256 × 256 PNG at most. The pictures are untrusted, so their header is read first and an
// oversized one is refused before any pixel is decoded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <numbers>
#include <optional>
#include <vector>

#include "assistant/skills.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace assistant {

namespace {

constexpr double kLobes = 3.0;  // Lanczos-3

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos(double x) {
  x = std::abs(x);
  return x < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0;
}

// The taps of one output sample: the first source index and its normalised weights.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// Taps for output positions [from, from + count) of a side scaled from `src` to `dst` samples.
// When shrinking, the kernel is stretched by the factor so every source pixel contributes.
std::vector<Taps> make_taps(int src, int dst, int from, int count) {
  const double scale = static_cast<double>(dst) / src;
  const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = kLobes * stretch;
  std::vector<Taps> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double center = (from + i + 0.5) / scale - 0.5;
    int lo = static_cast<int>(std::floor(center - support)) + 1;
    int hi = static_cast<int>(std::ceil(center + support)) - 1;
    lo = std::max(lo, 0);
    hi = std::min(hi, src - 1);
    Taps& t = out[static_cast<std::size_t>(i)];
    t.first = lo;
    double sum = 0;
    std::vector<double> w;
    for (int s = lo; s <= hi; ++s) {
      double v = lanczos((s - center) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || sum == 0.0) {
      // Degenerate (a 1-pixel side): take the nearest sample.
      t.first = std::clamp(static_cast<int>(std::lround(center)), 0, src - 1);
      t.weights = {1.0f};
      continue;
    }
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return out;
}

// Scales RGBA pixels (w × h) to cover the scaled size and returns the 256 × 256 middle,
// computing only the output rows and columns inside the cut. Colour is filtered
// premultiplied by alpha so transparent pixels do not bleed their colour into the edges.
std::vector<unsigned char> scale_and_cut(const unsigned char* px, int w, int h) {
  const double factor = std::max(static_cast<double>(kAvatarSide) / w, static_cast<double>(kAvatarSide) / h);
  const int sw = std::max(1, static_cast<int>(std::lround(w * factor)));
  const int sh = std::max(1, static_cast<int>(std::lround(h * factor)));
  int left = 0, top = 0;
  if (sw < sh) top = sh / 2 - kAvatarSide / 2;
  else left = sw / 2 - kAvatarSide / 2;
  const int cut_w = std::min(kAvatarSide, sw);
  const int cut_h = std::min(kAvatarSide, sh);
  left = std::clamp(left, 0, sw - cut_w);
  top = std::clamp(top, 0, sh - cut_h);

  const auto cols = make_taps(w, sw, left, cut_w);
  const auto rows = make_taps(h, sh, top, cut_h);

  // Horizontal pass: every source row, only the cut's columns.
  std::vector<float> mid(static_cast<std::size_t>(cut_w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = px + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < cut_w; ++x) {
      const Taps& t = cols[static_cast<std::size_t>(x)];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const unsigned char* p = row + static_cast<std::size_t>(t.first + static_cast<int>(k)) * 4;
        const float a = p[3] / 255.0f;
        const float wt = t.weights[k];
        acc[0] += wt * p[0] * a;
        acc[1] += wt * p[1] * a;
        acc[2] += wt * p[2] * a;
        acc[3] += wt * p[3];
      }
      float* out = &mid[(static_cast<std::size_t>(y) * cut_w + x) * 4];
      std::memcpy(out, acc, sizeof acc);
    }
  }
  // Vertical pass over the cut's rows, then back from premultiplied colour.
  std::vector<unsigned char> cut(static_cast<std::size_t>(kAvatarSide) * kAvatarSide * 4, 0);
  for (int y = 0; y < cut_h; ++y) {
    const Taps& t = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < cut_w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = &mid[(static_cast<std::size_t>(t.first + static_cast<int>(k)) * cut_w + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
      unsigned char* out = &cut[(static_cast<std::size_t>(y) * kAvatarSide + x) * 4];
      for (int c = 0; c < 3; ++c) {
        float v = alpha > 0.0f ? acc[c] / (alpha / 255.0f) : 0.0f;
        out[c] = static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 255.0f)));
      }
      out[3] = static_cast<unsigned char>(std::lround(alpha));
    }
  }
  return cut;
}

std::uint32_t be16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[1]) << 8 | p[0]; }
std::uint32_t le32(const unsigned char* p) { return le16(p + 2) << 16 | le16(p); }

struct Size {
  std::uint64_t w = 0, h = 0;
};

// The dimensions a picture's header claims, for the formats we decode. stb's own header
// reader gives up on very large pictures, which would make them look like no picture at all
// and be stored as they came; this one reports them so they can be refused.
std::optional<Size> claimed_size(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n >= 24 && bytes.starts_with("\x89PNG\r\n\x1a\n") && bytes.substr(12, 4) == "IHDR") return Size{be32(b + 16), be32(b + 20)};
  if (n >= 10 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) return Size{le16(b + 6), le16(b + 8)};
  if (n >= 26 && bytes.starts_with("BM")) {
    const auto h = static_cast<std::int32_t>(le32(b + 22));
    return Size{static_cast<std::int32_t>(le32(b + 18)) < 0 ? 0u : le32(b + 18),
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
        return Size{be16(b + at + 7), be16(b + at + 5)};
      }
      if (length < 2) return std::nullopt;
      at += 2 + length;
    }
  }
  return std::nullopt;
}

bool oversized(std::uint64_t w, std::uint64_t h) {
  return w > kAvatarMaxSide || h > kAvatarMaxSide || w * h > kAvatarMaxPixels;
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

kit::Result<std::string> normalize_avatar(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return kit::fail("图片太大");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  // The header alone: nothing is decoded for a picture we would refuse.
  if (auto claimed = claimed_size(bytes); claimed && oversized(claimed->w, claimed->h)) return kit::fail("图片太大");
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return std::string(bytes);
  if (w <= kAvatarSide && h <= kAvatarSide) return std::string(bytes);
  if (oversized(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h))) return kit::fail("图片太大");
  int dw = 0, dh = 0, dc = 0;
  stbi_uc* px = stbi_load_from_memory(data, len, &dw, &dh, &dc, 4);
  if (!px) return std::string(bytes);
  std::vector<unsigned char> cut = scale_and_cut(px, dw, dh);
  stbi_image_free(px);
  std::string png;
  if (!stbi_write_png_to_func(append_bytes, &png, kAvatarSide, kAvatarSide, 4, cut.data(), kAvatarSide * 4))
    return std::string(bytes);
  return png;
}

}  // namespace assistant
