// Our own pictures out of decoded ones: a Lanczos-3 scaler and a PNG writer. The input is
// already decoded (picture.h); what comes out is encoded by stb's writer.
#pragma once

#include <string>

#include "kit/error.h"
#include "picture/picture.h"

namespace picture {

// Scales `src` to scaled_w × scaled_h and gives the part of the result from (left, top),
// cut_w × cut_h, computing only that part. Colour is filtered premultiplied by alpha, so
// transparent pixels do not bleed into the edges. Sides are at least 1 and the cut lies
// inside the scaled size.
Rgba lanczos3_cut(const Rgba& src, int scaled_w, int scaled_h, int left, int top, int cut_w, int cut_h);
// The whole picture scaled to w × h (the aspect ratio is not kept).
Rgba lanczos3(const Rgba& src, int w, int h);

// An RGBA PNG of the pixels; "PNG 编码失败" when stb's writer gives nothing.
kit::Result<std::string> encode_png(const Rgba& image);

}  // namespace picture
