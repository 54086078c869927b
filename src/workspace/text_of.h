// Small helpers shared by the workspace's files: a path as text for messages and answers, and a
// system error under an outer message.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "kit/error.h"
#include "kit/text.h"

namespace workspace {

// The path's bytes as UTF-8, invalid bytes replaced.
inline std::string text_of(const std::filesystem::path& p) { return kit::utf8_lossy(p.native()); }

// "{outer}: {system's text}".
inline kit::Error system_error(std::string outer, const std::error_code& ec) {
  return kit::Error(ec.message()).context(std::move(outer));
}
inline kit::Error system_error(std::string outer, int err) {
  return system_error(std::move(outer), std::error_code(err, std::system_category()));
}

}  // namespace workspace
