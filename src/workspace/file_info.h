// What the assistant screens show of a file: its kind, size and date (a folder's count and a
// few of its pictures), Quick Look thumbnails and the bytes of a PDF. Everything here blocks;
// callers run it on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/error.h"

namespace workspace {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxFolderItems = 2000;
inline constexpr std::size_t kMaxFolderImages = 4;
inline constexpr std::uint64_t kMaxPdfBytes = 41'943'040;  // 40 MiB

// A picture by its first bytes (PNG, JPEG, GIF, WebP, TIFF), or an "svg"/"bmp" name.
bool is_image_file(const fs::path& path, std::span<const std::uint8_t> head);

// {path, name, kind, ...} as the front end reads it; never fails.
nlohmann::ordered_json describe_path(std::string_view text);

struct ThumbnailOptions {
  std::chrono::milliseconds limit{8000};
  std::chrono::milliseconds poll{40};
  int size = 640;
  kit::Clock* clock = &kit::real_clock();
};

// The cache file's name for a file: 16 hex digits of SHA-256 over path, mtime in ns and size.
std::string thumbnail_name(const fs::path& path, const struct stat& st);

// A PNG thumbnail in `cache` (made by Quick Look on a miss), or an error.
kit::Result<fs::path> make_thumbnail(std::string_view text, const fs::path& cache, const ThumbnailOptions& options = {});

// The whole PDF in standard base64, refused over 40 MiB or without a PDF signature.
kit::Result<std::string> read_pdf(std::string_view text);

}  // namespace workspace
