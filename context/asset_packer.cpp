#include "asset_packer.h"

#include <brotli/encode.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "asset_table.h"

namespace context::packer {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(out).str();
}

BrotliEncoderMode mode_for(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"}) {
    if (key.ends_with(ext)) return BROTLI_MODE_TEXT;
  }
  if (key.ends_with(".woff2")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

}  // namespace

std::expected<std::vector<SourceFile>, std::string> read_tree(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("not a folder: " + dir.string());
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    auto bytes = read_whole(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back({"/" + it->path().lexically_relative(dir).generic_string(), std::move(*bytes)});
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  if (std::none_of(files.begin(), files.end(), [](const SourceFile& f) { return f.key == "/index.html"; })) {
    return std::unexpected("no index.html in " + dir.string() + ": is this the front end's build output?");
  }
  return files;
}

std::expected<std::string, std::string> compress_verified(const SourceFile& file, int quality) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(file.bytes.size());
  if (capacity == 0) capacity = file.bytes.size() + 1024;  // the bound is 0 only when it overflows
  std::string stream(capacity, '\0');
  std::size_t stream_size = stream.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode_for(file.key), file.bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &stream_size,
                             reinterpret_cast<std::uint8_t*>(stream.data()))) {
    return std::unexpected("cannot compress " + file.key);
  }
  stream.resize(stream_size);
  // Decoded with the application's own decoder: what passes here is what it will serve.
  auto back = decompress_stream(stream, file.bytes.size());
  if (!back || !std::equal(back->begin(), back->end(), file.bytes.begin(), file.bytes.end(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return std::unexpected("the brotli stream of " + file.key + " does not decompress to the original bytes");
  }
  return stream;
}

std::expected<PackedTable, std::string> pack_files(std::vector<SourceFile> files, int quality, unsigned jobs) {
  std::vector<std::expected<std::string, std::string>> streams(files.size(), std::unexpected(std::string()));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) streams[i] = compress_verified(files[i], quality);
  };
  const unsigned threads = std::clamp<unsigned>(jobs, 1, std::max<std::size_t>(1, files.size()));
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }

  std::vector<std::string_view> keys;
  for (const SourceFile& f : files) keys.push_back(f.key);
  auto hash = build_perfect_hash(keys);
  if (!hash) return std::unexpected("cannot build the lookup table (duplicate keys?)");

  PackedTable table;
  table.seeds = std::move(hash->seeds);
  table.files.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!streams[i]) return std::unexpected(streams[i].error());
    PackedFile& out = table.files[hash->slot_of_key[i]];
    out.key = std::move(files[i].key);
    out.size = files[i].bytes.size();
    out.stream = std::move(*streams[i]);
    table.stored_bytes += out.stream.size();
    table.original_bytes += out.size;
  }
  return table;
}

std::string cpp_string_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : text) {
    if (line >= 100) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      line += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // "?" is escaped so no "??x" can read as a trigraph
      out += static_cast<char>(c);
      line += 1;
    } else {
      // Always three octal digits, so a following digit can never extend the escape.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      line += 4;
    }
  }
  out += '"';
  return out;
}

std::string render_asset_source(const PackedTable& table) {
  std::string s;
  s += "// Generated by virelo-asset-packer from the front end's build output; do not edit.\n";
  s += "#include \"asset_table.h\"\n\nnamespace context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    s += "// " + std::to_string(i) + ": " + std::to_string(table.files[i].size) + " bytes\n";
    s += "constexpr char kStream" + std::to_string(i) + "[] =\n    " + cpp_string_literal(table.files[i].stream) +
         ";\n";
  }
  s += "\nconstexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    const PackedFile& f = table.files[i];
    s += "    {" + cpp_string_literal(f.key) + ", {kStream" + std::to_string(i) + ", " +
         std::to_string(f.stream.size()) + "}, " + std::to_string(f.size) + "},\n";
  }
  s += "};\n\nconstexpr std::uint32_t kSeeds[] = {";
  for (std::size_t i = 0; i < table.seeds.size(); ++i) {
    s += (i % 12 == 0 ? "\n    " : " ") + std::to_string(table.seeds[i]) + "u,";
  }
  s += "\n};\n\n}  // namespace\n\n";
  s += "// " + std::to_string(table.files.size()) + " files, " + std::to_string(table.stored_bytes) +
       " bytes stored, " + std::to_string(table.original_bytes) + " bytes decompressed.\n";
  s += "const AssetTable& embedded_asset_table() {\n";
  s += "  static constexpr AssetTable table{kEntries, kSeeds};\n  return table;\n}\n\n}  // namespace context\n";
  return s;
}

std::expected<std::string, std::string> render_icon_source(const fs::path& png, int width, int height) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(stbi_load(png.c_str(), &w, &h, &channels, 4),
                                                              &stbi_image_free);
  if (!pixels) return std::unexpected("cannot decode " + png.string() + ": " + stbi_failure_reason());
  if (w != width || h != height) {
    return std::unexpected(png.string() + " is " + std::to_string(w) + "x" + std::to_string(h) + ", not " +
                           std::to_string(width) + "x" + std::to_string(height));
  }
  std::string s;
  s += "// Generated by virelo-asset-packer from " + png.filename().string() + "; do not edit.\n";
  s += "#include \"default_icon_data.h\"\n\nnamespace context::generated {\n\n";
  s += "const int kDefaultIconWidth = " + std::to_string(w) + ";\n";
  s += "const int kDefaultIconHeight = " + std::to_string(h) + ";\n";
  s += "// RGBA, 8 bits per channel, rows top to bottom.\nconst std::uint8_t kDefaultIconRgba[] = {";
  const std::size_t n = static_cast<std::size_t>(w) * h * 4;
  for (std::size_t i = 0; i < n; ++i) {
    s += (i % 16 == 0 ? "\n    " : " ") + std::to_string(pixels.get()[i]) + ",";
  }
  s += "\n};\n\n}  // namespace context::generated\n";
  return s;
}

std::expected<std::vector<std::uint8_t>, std::string> scale_icon_png(const fs::path& png, int size) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(stbi_load(png.c_str(), &w, &h, &channels, 4),
                                                              &stbi_image_free);
  if (!pixels) return std::unexpected("cannot decode " + png.string() + ": " + stbi_failure_reason());
  if (w != h) return std::unexpected(png.string() + " is not square");
  if (size < 1 || size > w) return std::unexpected("cannot scale " + png.string() + " up to " + std::to_string(size));
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(size) * size * 4);
  if (!stbir_resize_uint8_srgb(pixels.get(), w, h, 0, scaled.data(), size, size, 0, 4, 3, 0))
    return std::unexpected("cannot scale " + png.string());
  std::vector<std::uint8_t> out;
  auto append = [](void* context, void* data, int n) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    static_cast<std::vector<std::uint8_t>*>(context)->insert(static_cast<std::vector<std::uint8_t>*>(context)->end(),
                                                              bytes, bytes + n);
  };
  if (!stbi_write_png_to_func(append, &out, size, size, 4, scaled.data(), size * 4) || out.empty())
    return std::unexpected("cannot encode the scaled " + png.string());
  return out;
}

std::expected<std::string, std::string> render_tray_icon_source(const fs::path& png, int size) {
  auto bytes = scale_icon_png(png, size);
  if (!bytes) return std::unexpected(bytes.error());
  std::string s;
  s += "// Generated by virelo-asset-packer from " + png.filename().string() + "; do not edit.\n";
  s += "#include \"tray_icon_data.h\"\n\nnamespace context::generated {\n\n";
  s += "const std::size_t kTrayIconPngSize = " + std::to_string(bytes->size()) + ";\n";
  s += "// PNG, " + std::to_string(size) + " x " + std::to_string(size) + " RGBA.\nconst std::uint8_t kTrayIconPng[] = {";
  for (std::size_t i = 0; i < bytes->size(); ++i) s += (i % 16 == 0 ? "\n    " : " ") + std::to_string((*bytes)[i]) + ",";
  s += "\n};\n\n}  // namespace context::generated\n";
  return s;
}

std::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot create " + tmp.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected("cannot replace " + path.string());
  }
  return {};
}

}  // namespace context::packer
