// Files: atomic writes for every state file, whole-file reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <sys/types.h>

#include "kit/error.h"

namespace kit {

// Writes the bytes to a sibling whose extension is replaced by "tmp" (settings.json ->
// settings.tmp), fsyncs it, renames it over the target and fsyncs the directory. The temporary
// file is created with `mode` (0600 by default). Writers of one target path are serialised
// process-wide, so their temporaries never interleave. A failure leaves the target as it was.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);
// The same, through a temporary file the caller names (a state file whose sibling's name is
// part of its format, such as "assistant-tasks.json.tmp"); it must lie beside the target.
Status write_atomic_with_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                              std::string_view bytes, mode_t mode = 0600);

// The sibling write_atomic uses: the extension replaced by "tmp" (or ".tmp" added when none).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Reads a whole file. A missing file is an error whose `missing` flag is set.
struct ReadError {
  bool missing = false;
  Error error;
};
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path);

// Creates a directory (and parents) and sets its mode exactly (not through the umask).
Status ensure_dir(const std::filesystem::path& dir, mode_t mode);

// A path from the front end: a leading "~/" becomes the home folder (HOME, else USERPROFILE);
// anything else, "~" alone and "~user" included, stays as it is. An absolute rest replaces the
// home folder.
std::filesystem::path expand_home(std::string_view text);

// Up to the first 16 bytes of the file, or the system's error of opening or reading it.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_head(const std::filesystem::path& path);

}  // namespace kit
