// Small text helpers shared by the backend client: Unicode white-space trimming, lossy UTF-8
// decoding and trailing-slash removal.
#pragma once

#include <string>
#include <string_view>

#include "kit/text.h"

namespace backend {

using kit::trim_ascii;
using kit::trim_unicode;
using kit::utf8_lossy;
inline bool is_valid_utf8(std::string_view bytes) { return kit::valid_utf8(bytes); }
// Drops every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace backend
