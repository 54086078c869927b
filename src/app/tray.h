// The tray menu of the icon "main": the connection's state, connect or disconnect, rule or
// global mode, open the main window, quit. Rebuilt whole on every phase change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/settings.h"
#include "app/shell_port.h"
#include "kit/runtime.h"
#include "proxy/proxy.h"

namespace app {

// "自动 · {auto}" / "自动选择" for the selected node "AUTO", the node's name otherwise, none
// without a selected node.
std::optional<std::string> node_label(const std::optional<std::string>& node, const std::optional<std::string>& auto_now);
// The header text and the tooltip's second half.
std::string status_label(proxy::ConnectionPhase phase, const std::optional<std::string>& node_label, bool tun);
// "{product} · {label}".
std::string tray_tooltip(std::string_view product_name, std::string_view label);
// The nine items for this phase, node label and settings.
TrayMenu build_tray_menu(proxy::ConnectionPhase phase, const std::optional<std::string>& node_label,
                         const Settings& settings);

// The menu and tooltip from the present state.
struct TrayView {
  TrayMenu menu;
  std::string tooltip;
};
TrayView tray_view(const AppHandle& app);

// Rebuilds menu and tooltip of the icon "main" from the present state; failures are ignored.
// Any thread.
void refresh_tray(AppHandle& app);

// The menu handler: runs on the event loop's thread and never waits.
void on_tray_menu(AppHandle& app, std::string_view item_id);

// The tasks the handler starts.
kit::asio::awaitable<void> tray_toggle(AppHandle& app);
kit::asio::awaitable<void> tray_set_mode(AppHandle& app, bool global);

}  // namespace app
