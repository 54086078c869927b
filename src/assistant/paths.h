// Small helpers for paths from the front end, file types by their first bytes, and fresh
// random names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/error.h"
#include "kit/process.h"

namespace assistant {

// A leading "~/" becomes the home folder (HOME, else USERPROFILE); anything else, "~" alone
// and "~user" included, stays as it is. An absolute rest replaces the home folder.
std::filesystem::path expand_home(std::string_view text);

// Up to the first 16 bytes of the file, or the system's error of opening or reading it.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_head(const std::filesystem::path& path);

// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/tiff" from the first bytes.
std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes);

// 16 × count lower-case hex digits from the system's secure random source: these names also
// serve as secrets and identifiers, so they must not be guessable from the clock.
std::string random_hex_name(std::size_t count);

// Text of a path for the page: bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Runs a child until it ends, however long that takes (a chooser waits for the user),
// reading whichever of its outputs are captured to their ends.
struct ChildOutput {
  kit::ExitStatus status;
  std::string out;
  std::string err;
};
kit::Result<ChildOutput> run_to_end(const kit::ProcessOptions& options);

}  // namespace assistant
