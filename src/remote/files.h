// File reads for phones: one window of at most 2 MiB of a file a conversation links to, with the
// path cleaned of what a conversation adds to it (percent escapes, line anchors, ":line:col").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/error.h"

namespace remote {

inline constexpr std::uint64_t kWindowLimit = 2097152;       // 2 MiB a call
inline constexpr std::uint64_t kFileLimit = 104857600;       // 100 MiB

struct FileWindow {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // Unix milliseconds, 0 when unknown or before 1970
  std::string data;           // standard base64
};

// The paths tried for `path`, in order (before the home folder is put in).
std::vector<std::string> read_candidates(const std::string& path);
// Blocking; run it on the blocking pool.
kit::Result<FileWindow> read_file_window(const std::string& path, std::uint64_t offset, std::uint64_t len);

}  // namespace remote
