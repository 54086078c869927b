// The tray icon, scaled and encoded at build time from icons/128x128.png by the packer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace context::generated {

extern const std::size_t kTrayIconPngSize;
extern const std::uint8_t kTrayIconPng[];  // a PNG of kTrayIconPngSize bytes

}  // namespace context::generated
