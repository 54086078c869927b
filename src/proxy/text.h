// Small text helpers for process output and wire data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/text.h"

namespace proxy {

using kit::utf8_lossy;
using kit::valid_utf8;
// ASCII white space off both ends.
inline std::string_view trim(std::string_view text) { return kit::trim_ascii(text); }
// The last n non-blank lines of a process output (line ends "\n" or "\r\n" removed, the kept
// lines untrimmed), joined with "\n".
std::string last_lines(std::string_view bytes, std::size_t n);

}  // namespace proxy
