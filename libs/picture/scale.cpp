#include "picture/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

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

namespace picture {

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

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

Rgba lanczos3_cut(const Rgba& src, int sw, int sh, int left, int top, int cut_w, int cut_h) {
  const int w = src.width, h = src.height;
  const unsigned char* px = src.pixels.data();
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
  Rgba cut{cut_w, cut_h, std::vector<unsigned char>(static_cast<std::size_t>(cut_w) * cut_h * 4, 0)};
  for (int y = 0; y < cut_h; ++y) {
    const Taps& t = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < cut_w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = &mid[(static_cast<std::size_t>(t.first + static_cast<int>(k)) * cut_w + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
      unsigned char* out = &cut.pixels[(static_cast<std::size_t>(y) * cut_w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        float v = alpha > 0.0f ? acc[c] / (alpha / 255.0f) : 0.0f;
        out[c] = static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 255.0f)));
      }
      out[3] = static_cast<unsigned char>(std::lround(alpha));
    }
  }
  return cut;
}

Rgba lanczos3(const Rgba& src, int w, int h) { return lanczos3_cut(src, w, h, 0, 0, w, h); }

kit::Result<std::string> encode_png(const Rgba& image) {
  std::string png;
  if (!stbi_write_png_to_func(append_bytes, &png, image.width, image.height, 4, image.pixels.data(), image.width * 4) ||
      png.empty())
    return kit::fail("PNG 编码失败");
  return png;
}

}  // namespace picture
