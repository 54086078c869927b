// The core's version as both the service and proxy control read it from `sing-box version`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ipc {

// The first line of the output ("sing-box version 1.2.3"), cut at the first line feed.
std::string_view core_version_line(std::string_view out);
// The third white-space separated word of that line, or none when it has fewer words.
std::optional<std::string> core_version_word(std::string_view out);

}  // namespace ipc
