#include "app_context.h"

#include "app_build_config.h"
#include "default_icon_data.h"
#include "tray_icon_data.h"

namespace context {

namespace {

WindowConfiguration main_window() {
  WindowConfiguration w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Virelo";  // hidden: the page draws its own head bar under the overlay title bar
  w.width = 1120;
  w.height = 760;
  w.min_width = 860;
  w.min_height = 600;
  w.centered = true;
  w.visible = true;  // start-up hides it again for "--minimized" and "--session"
  w.focused = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = true;
  w.title_bar_overlay = true;
  w.hidden_title = true;
  w.drag_drop = true;
  w.devtools = false;  // the release build carries no web inspector
  return w;
}

AppContext build_context() {
  AppContext ctx;
  AppConfiguration& c = ctx.config;
  c.product_name = "Virelo";
  c.version = std::string(build::kVersion);
  c.identifier = "com.virelo.desktop";  // also the data directory's name
  c.windows = {main_window()};
  c.content_security_policy = std::string(kContentSecurityPolicy);
  // The update check replaces the endpoint list by the account's backend addresses; this one is
  // only the default. The key is the only thing an update archive is verified against.
  c.updater.endpoints = {std::string(build::kUpdaterEndpoint)};
  c.updater.public_key = std::string(build::kUpdaterPublicKey);
  c.updater.windows_install_mode = "passive";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.external_bin = {"binaries/sing-box", "binaries/virelo-service"};
  c.bundle.minimum_system_version = "10.13";

  PackageInfo& p = ctx.package;
  p.name = "Virelo";
  p.version = c.version;
  p.executable = "virelo-desktop";
  p.description = "A one-click proxy client: the sing-box core as a sidecar program behind a web-view shell.";
  p.sidecars = {"sing-box", "virelo-service"};  // placed next to the executable under these names

  ctx.default_icon.width = generated::kDefaultIconWidth;
  ctx.default_icon.height = generated::kDefaultIconHeight;
  ctx.default_icon.rgba = std::span<const std::uint8_t>(
      generated::kDefaultIconRgba,
      static_cast<std::size_t>(generated::kDefaultIconWidth) * generated::kDefaultIconHeight * 4);
  ctx.tray_icon_png = std::span<const std::uint8_t>(generated::kTrayIconPng, generated::kTrayIconPngSize);
  ctx.assets = &embedded_asset_table();
  return ctx;
}

}  // namespace

const AppContext& app_context() {
  static const AppContext ctx = build_context();
  return ctx;
}

}  // namespace context
