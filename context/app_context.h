// The application context: constants generated at build time that the shell needs before its
// event loop starts. Built once by run_app and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.h"

namespace context {

// Sent by the shell with every page of the app's own origin. Scripts only from the app's own
// files (no inline or remote script); WebAssembly may compile (the PDF decoders); images also from
// data: and blob: URLs, workers also from blob: URLs; nothing from any remote address. Inline
// styles stay allowed: they cannot run code, and rendered content and libraries set them.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' virelo-app:; "
    "script-src 'self' virelo-app: 'wasm-unsafe-eval'; "
    "style-src 'self' virelo-app: 'unsafe-inline'; "
    "img-src 'self' virelo-app: data: blob:; "
    "font-src 'self' virelo-app: data:; "
    "worker-src 'self' virelo-app: blob:; "
    "connect-src 'self' virelo-app:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'none'";

struct WindowConfiguration {
  std::string label;  // "main"
  std::string page;   // "index.html"
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size; no maximum
  bool centered = true;
  bool visible = true;
  bool focused = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool title_bar_overlay = true;  // page fills the window under a transparent title bar
  bool hidden_title = true;
  bool drag_drop = true;          // dropped files are reported to the page, never opened
  bool devtools = false;
};

struct UpdaterConfiguration {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}
  std::string public_key;              // base64 of a minisign public-key file
  std::string windows_install_mode;    // "passive"
};

// Used only when the application bundle is built.
struct BundleConfiguration {
  std::vector<std::string> icons;        // "icons/32x32.png", ...
  std::vector<std::string> external_bin; // "binaries/sing-box", "binaries/virelo-service"
  std::string minimum_system_version;    // "10.13"
};

struct AppConfiguration {
  std::string product_name;  // "Virelo"
  std::string version;       // "1.1.1"
  std::string identifier;    // "com.virelo.desktop"
  std::vector<WindowConfiguration> windows;
  std::string content_security_policy;  // kContentSecurityPolicy
  UpdaterConfiguration updater;
  BundleConfiguration bundle;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string executable;  // "virelo-desktop"
  std::string description;
  std::vector<std::string> sidecars;  // "sing-box", "virelo-service"
};

struct Icon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// Grant of one built-in shell command ("plugin:window|start_dragging").
struct PermissionGrant {
  bool local_only = true;                    // only pages from the app's own assets
  std::vector<std::string> window_patterns;  // globs: "main", "session-*"
};

struct AppContext {
  AppConfiguration config;
  PackageInfo package;
  Icon default_icon;
  // The tray's image: the application icon as a 44 x 44 PNG (the menu bar's 22 pt at 2x).
  std::span<const std::uint8_t> tray_icon_png;
  const AssetTable* assets = nullptr;  // the embedded front end
};

// Built on first call; the same object afterwards.
const AppContext& app_context();

// Grant for a built-in command key, or nullptr when the command is not granted.
const PermissionGrant* permission_for(std::string_view key);
// Every granted key ("plugin:<group>|<command>"), sorted.
std::span<const std::string_view> permission_keys();
// Whether a window label matches a glob pattern ("*" matches any run of characters).
bool label_matches(std::string_view pattern, std::string_view label);
// Whether a built-in command may run: key granted, page local, label matched.
bool builtin_allowed(std::string_view key, bool page_is_local, std::string_view window_label);

// The decompressed bytes of the embedded file under exactly this key ("/index.html"), or none
// when the key is absent or its stream is damaged. Decompresses anew on every call.
std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key);
// The same over any table (tests use tables of their own).
std::optional<std::vector<std::uint8_t>> get_asset_from(const AssetTable& table, std::string_view key);

struct ServedAsset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::string key;  // the key that was served, e.g. "/index.html"
};
// Serves a request path of the app's own origin: drop one trailing "/", percent-decode, then try
// the path, path + ".html", path + "/index.html" and finally "index.html". The argument is the
// URI's path alone, without query or fragment. None only when not even "/index.html" can be served.
std::optional<ServedAsset> serve_asset(std::string_view request_path);
std::optional<ServedAsset> serve_asset_from(const AssetTable& table, std::string_view request_path);
// Content type by file extension.
std::string content_type_for(std::string_view key);

}  // namespace context
