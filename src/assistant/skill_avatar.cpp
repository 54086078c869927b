// Skill pictures: whatever the model, the backend or a share code hands us becomes a
// 256 × 256 PNG at most. The pictures are untrusted, so their header is read first and an
// oversized one is refused before any pixel is decoded; only PNG and JPEG are decoded, by the
// picture library, and GIF is refused.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <numbers>
#include <optional>
#include <vector>

#include "assistant/skills.h"
#include "picture/picture.h"

// stb only encodes the result, which is our own; every untrusted picture is decoded by the
// picture library.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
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

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

kit::Result<std::string> normalize_avatar(std::string_view bytes) {
  const picture::Limits limits{kAvatarMaxSide, kAvatarMaxPixels};
  // The header alone first: nothing is decoded for a picture we would refuse.
  const auto header = picture::read_header(bytes);
  if (header && (header->width > limits.max_side || header->height > limits.max_side ||
                 header->width * header->height > limits.max_pixels))
    return kit::fail("图片太大");
  if (header && header->format == picture::Format::gif) return kit::fail("不支持 GIF 图片");
  // What is no picture we decode is kept as it came, as is a picture that already fits.
  if (!header || (header->format != picture::Format::png && header->format != picture::Format::jpeg))
    return std::string(bytes);
  if (header->width <= kAvatarSide && header->height <= kAvatarSide) return std::string(bytes);
  auto decoded = picture::decode_rgba(bytes, limits);
  if (!decoded) {
    if (decoded.error().message() == "图片太大") return kit::fail("图片太大");
    return std::string(bytes);  // a corrupt picture: the bytes as they came
  }
  if (decoded->width <= kAvatarSide && decoded->height <= kAvatarSide) return std::string(bytes);
  std::vector<unsigned char> cut = scale_and_cut(decoded->pixels.data(), decoded->width, decoded->height);
  std::string png;
  if (!stbi_write_png_to_func(append_bytes, &png, kAvatarSide, kAvatarSide, 4, cut.data(), kAvatarSide * 4))
    return std::string(bytes);
  return png;
}

}  // namespace assistant
