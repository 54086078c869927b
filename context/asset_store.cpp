// Serving the embedded front end to the app's own origin.
#include <array>
#include <string>

#include "app_context.h"
#include "kit/text.h"

namespace context {

namespace {

}  // namespace

std::optional<std::vector<std::uint8_t>> get_asset_from(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_entry(table, key);
  if (entry == nullptr) return std::nullopt;
  return decompress_stream(entry->stream, entry->size);
}

std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) {
  return get_asset_from(embedded_asset_table(), key);
}

std::optional<ServedAsset> serve_asset_from(const AssetTable& table, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = kit::percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::array<std::string, 4> candidates = {
      "/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")};
  for (const std::string& key : candidates) {
    // A damaged stream counts as a missing file, so the next candidate gets its turn.
    if (auto bytes = get_asset_from(table, key)) {
      return ServedAsset{std::move(*bytes), content_type_for(key), key};
    }
  }
  return std::nullopt;
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
  return serve_asset_from(embedded_asset_table(), request_path);
}

std::string content_type_for(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : name.substr(dot + 1)) ext.push_back(kit::ascii_lower(c));
  struct Type {
    std::string_view ext, type;
  };
  // Module scripts are refused unless served with a JavaScript type.
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

}  // namespace context
