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

#include "kit/codec.h"
#include "kit/error.h"
#include "kit/fs.h"
#include "kit/process.h"

namespace assistant {

// Generic helpers of the kit, used here under their old names.
using kit::expand_home;
using kit::read_file_head;
using kit::sniff_image_mime;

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
