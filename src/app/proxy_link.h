// The application core's link to proxy control: the environment it builds from the
// application state, and the operations the core calls from the tray, `set_settings`,
// `get_logs`, start-up and exit. Proxy control owns them (src/proxy); these hand the
// application's state to it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/settings.h"
#include "kit/error.h"
#include "kit/runtime.h"
#include "proxy/proxy.h"

namespace app {

// The one conversion from the settings to what a connect reads.
proxy::ProxySettings proxy_settings(const Settings& settings);

// Proxy control's environment for this application, built on first use.
proxy::ProxyHandle proxy_handle(AppHandle& app);
// What proxy control's command rows are bound to.
proxy::CommandEnv proxy_command_env(AppHandle& app);

// The connect sequence under the control lock; its failure carries the user-facing text.
kit::asio::awaitable<kit::Status> connect_proxy(AppHandle& app);
// The disconnect sequence; it reports no error.
kit::asio::awaitable<void> disconnect_proxy(AppHandle& app);
// Stores the mode in the settings and, while connected, switches the running core to it.
kit::asio::awaitable<kit::Status> apply_mode(AppHandle& app, ProxyMode mode);
// Whether the privileged service is installed (TUN mode needs it).
bool service_installed();
// After `set_settings` saved `now`: carries a changed mode or TUN switch over to a live
// connection.
kit::asio::awaitable<kit::Status> carry_settings_to_connection(AppHandle& app, const Settings& old, const Settings& now);
// The last n lines of the service's core log, each prefixed "[core] "; empty when unreadable.
std::vector<std::string> core_log_tail(std::size_t n);

// The start-up tasks, spawned on the runtime: the service status poll (every 5 s for the
// application's life), and the re-attach to a running TUN session followed by auto-connect.
void start_service_status_poll(AppHandle& app);
void start_startup_connect(AppHandle& app, bool auto_connect);

}  // namespace app
