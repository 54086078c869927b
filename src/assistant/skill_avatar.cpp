// Skill pictures: whatever the model, the backend or a share code hands us becomes a
// 256 × 256 PNG at most. The pictures are untrusted, so their header is read first and an
// oversized one is refused before any pixel is decoded; only PNG and JPEG are decoded, by the
// picture library, and GIF is refused. The scaler and the writer are the picture library's.
#include <algorithm>
#include <cmath>
#include <string>
#include <optional>
#include <vector>

#include "assistant/skills.h"
#include "picture/picture.h"
#include "picture/scale.h"

namespace assistant {

namespace {

// Scales RGBA pixels (w × h) to cover the 256 × 256 square and returns its middle.
picture::Rgba scale_and_cut(const picture::Rgba& src) {
  const int w = src.width, h = src.height;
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
  picture::Rgba cut = picture::lanczos3_cut(src, sw, sh, left, top, cut_w, cut_h);
  if (cut_w == kAvatarSide && cut_h == kAvatarSide) return cut;
  // A side rounded short of the square: the rest stays transparent.
  picture::Rgba square{kAvatarSide, kAvatarSide,
                       std::vector<unsigned char>(static_cast<std::size_t>(kAvatarSide) * kAvatarSide * 4, 0)};
  for (int y = 0; y < cut_h; ++y)
    std::copy_n(&cut.pixels[static_cast<std::size_t>(y) * cut_w * 4], static_cast<std::size_t>(cut_w) * 4,
                &square.pixels[static_cast<std::size_t>(y) * kAvatarSide * 4]);
  return square;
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
  auto png = picture::encode_png(scale_and_cut(*decoded));
  if (!png) return std::string(bytes);
  return std::move(*png);
}

}  // namespace assistant
