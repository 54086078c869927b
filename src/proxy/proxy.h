// What the rest of the application calls of proxy control.
//
// The application state holds, for proxy control:
//   proxy::ConnectionCell connection;   // the connection state behind its mutex
//   proxy::CoreSlot core;               // the application-run core, if any
//   kit::AsyncMutex control_lock;       // connect, disconnect, core-loss handling, re-attach
// and builds one proxy::ProxyEnv (shared, as a ProxyHandle) that points at them and at the
// settings, the cached profile, the log ring, the tray, the service channel and the HTTP
// transport for rule-set downloads.
//
// Start-up (before any connection exists):  proxy_startup_cleanup(env), or before the
//            environment is built, kill_leftover_cores() and clear_leftover_system_proxy(dir)
// Commands:  connect -> co_await connect_proxy(h)   (rejects with error().message())
//            disconnect -> co_await disconnect_proxy(h)   (never fails)
// Tray toggle:  disconnect_proxy when connected, connect_proxy when idle or in error,
//               nothing while connecting or disconnecting.
// Profile change:  co_await reconnect_if_connected(h)
// Exit (main thread, after the agent is stopped):  proxy_exit(h)
// Status and tray read:  connection.snapshot() (phase_name(phase) for the front end).
// Settings saved:  co_await carry_settings_to_connection(h, old, now)   (mode to the live core,
//                  a TUN switch reconnects)
// Start-up tasks:  spawn poll_service_status(h, service_channel()) and
//                  startup_connect(h, auto_connect)
// Service:  install_service / uninstall_service (commands), ensure_service (installs and waits
//           until it answers), query_service_status, serialize_service_status
// Command rows:  proxy_command_rows() with a CommandEnv (commands.h)
// Read-only checks (library virelo-proxy-checks):  probe_reach(h, reach_targets()),
//           run_diagnostics(h, DiagnoseEnv)
//
// The rest of src/proxy/ is proxy control's own; code outside it includes only this header.
#pragma once

#include "proxy/commands.h"
#include "proxy/connection.h"
#include "proxy/control.h"
#include "proxy/core_process.h"
#include "proxy/install.h"
#include "proxy/node_commands.h"
#include "proxy/reattach.h"
#include "proxy/service_client.h"
#include "proxy/service_hooks.h"
#include "proxy/settings_change.h"
#include "proxy/sysproxy.h"
#include "proxy/types.h"
