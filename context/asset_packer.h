// The asset packer, a build tool: packs the front end's build output into a C++ source holding
// the asset table, and decodes the default window icon into raw RGBA. Every stream is decoded
// again before it is written out, so a build never embeds a stream that does not give back the
// original bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace context::packer {

struct SourceFile {
  std::string key;    // "/" + the path relative to the build output, with "/" separators
  std::string bytes;
};

struct PackedFile {
  std::string key;
  std::string stream;  // brotli
  std::uint64_t size = 0;
};

struct PackedTable {
  std::vector<PackedFile> files;    // in slot order of the perfect hash
  std::vector<std::uint32_t> seeds;
  std::uint64_t stored_bytes = 0, original_bytes = 0;
};

// Every regular file under `dir`, sorted by key. Fails when the folder cannot be read or holds
// no "/index.html" (the page every request falls back to).
std::expected<std::vector<SourceFile>, std::string> read_tree(const std::filesystem::path& dir);

// One brotli stream of `bytes`, checked to decompress to exactly `bytes`.
std::expected<std::string, std::string> compress_verified(const SourceFile& file, int quality);

// Compresses every file on up to `jobs` threads and lays them out by a minimal perfect hash.
std::expected<PackedTable, std::string> pack_files(std::vector<SourceFile> files, int quality, unsigned jobs);

// The C++ source that defines context::embedded_asset_table().
std::string render_asset_source(const PackedTable& table);

// The C++ source that defines the default icon (context/default_icon_data.h) from a PNG that
// must be exactly width x height pixels.
std::expected<std::string, std::string> render_icon_source(const std::filesystem::path& png, int width,
                                                           int height);

// The application icon scaled to `size` x `size` (alpha kept, sRGB-correct filtering) and encoded
// as PNG: the tray's image, taken from a larger source so it stays sharp.
std::expected<std::vector<std::uint8_t>, std::string> scale_icon_png(const std::filesystem::path& png, int size);

// The C++ source that defines the tray icon (context/tray_icon_data.h): the PNG bytes of
// scale_icon_png.
std::expected<std::string, std::string> render_tray_icon_source(const std::filesystem::path& png, int size);

// Writes through a sibling temporary file and a rename, so a failed run leaves no half file that
// the build would take as up to date.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text);

// `text` as a C++ string literal (or several adjacent ones), safe for any bytes.
std::string cpp_string_literal(std::string_view text);

}  // namespace context::packer
