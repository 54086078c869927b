// Pictures and files the page hands to the agent by path: saved pictures and pasted files in
// the agent home, pictures for display as data URLs, copies and downloads in the Downloads
// folder, and HEIF photos turned into upright JPEG copies through sips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace assistant {

namespace fs = std::filesystem;

inline constexpr std::size_t kSaveImageLimit = 20 * 1024 * 1024;
inline constexpr std::size_t kSaveDownloadLimit = 20 * 1024 * 1024;
inline constexpr std::uintmax_t kReadImageLimit = 25 * 1024 * 1024;
inline constexpr std::size_t kSaveFileLimit = 25 * 1024 * 1024;

// "images" in the agent home ("codex" of the data directory), made with its parents.
kit::Result<fs::path> assistant_images_dir(const fs::path& data_dir);

// The stored extension: "jpg", "gif", "webp" or "png".
std::string save_image_ext(std::string_view ext);
kit::Result<std::string> save_image(const fs::path& data_dir, std::string_view data, std::string_view ext,
                                    std::uint64_t now);
// The pasted file's own name made safe to store: last component only, no control or
// reserved characters, at most 120 characters, never hidden, never a device name.
std::string clean_pasted_name(std::string_view name);
kit::Result<std::string> save_pasted_file(const fs::path& data_dir, std::string_view data, std::string_view name,
                                          std::uint64_t now);
// "data:{type};base64,{…}" for an absolute image path ("~/" expanded).
kit::Result<std::string> read_image_file(std::string_view path);

// The user's Downloads folder: XDG_DOWNLOAD_DIR (environment, else user-dirs.dirs), else
// "Downloads" in the home folder; none when no home is known.
std::optional<fs::path> downloads_dir();
kit::Result<std::string> export_image(std::string_view path, const std::optional<fs::path>& downloads);
std::string clean_download_name(std::string_view name);
kit::Result<std::string> save_download(std::string_view data, std::string_view name,
                                       const std::optional<fs::path>& downloads);

// JPEG reading for the orientation step.
struct JpegSegment {
  std::size_t start = 0;  // its FF
  std::size_t size = 0;   // 2 + length
  std::uint8_t marker = 0;
};
std::vector<JpegSegment> jpeg_segments(std::span<const std::uint8_t> bytes);
std::optional<JpegSegment> find_exif_segment(std::span<const std::uint8_t> bytes, const std::vector<JpegSegment>& segments);
std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> bytes);

// sips: "/usr/bin/sips" of this system.
kit::Status run_sips(const std::vector<std::string>& args);
// A JPEG copy of a HEIF photo, upright and without EXIF, cached by content in the images
// folder; none without an images folder.
kit::Result<std::optional<fs::path>> convert_to_jpeg(const std::optional<fs::path>& images, const fs::path& source);

}  // namespace assistant
