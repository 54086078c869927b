// The records of proxy control that other subsystems read: the connection state with its
// phase and generation, the node list, the core API address and the TUN session record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"

namespace proxy {

// The routing mode of a connection: the settings' `mode`, the tray's choice and the core's
// clash_mode ("Rule", "Global").
enum class ProxyMode { rule, global };
std::string_view proxy_mode_name(ProxyMode mode);  // "rule", "global"

// Where the mixed inbound's port search starts by default (the settings' default port).
inline constexpr std::uint16_t kDefaultMixedPort = 17890;

enum class ConnectionPhase : std::uint8_t { idle = 0, connecting = 1, connected = 2, disconnecting = 3, error = 4 };

// "idle", "connecting", "connected", "disconnecting", "error": the names the front end sees.
std::string_view phase_name(ConnectionPhase phase);

// One selectable node and its last delay (absent when the core has no positive delay on record).
struct NodeInfo {
  std::string name;
  std::optional<std::uint32_t> delay;
  bool operator==(const NodeInfo&) const = default;
};

// The address of a running core's API on 127.0.0.1.
struct ClashClient {
  std::string secret;
  std::uint16_t port = 0;
};

// Last known status of the privileged service.
struct ServiceStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> version;
  bool core_running = false;
  bool needs_update = false;
  bool operator==(const ServiceStatus&) const = default;
};

// The single in-memory record of the proxy connection. Held inside the application state
// under its own short-held mutex (ConnectionCell); see connection.h for who writes what.
struct ConnectionState {
  backend::UpdateStatus update;  // owned by the update check, stored here for get_status
  ConnectionPhase phase = ConnectionPhase::idle;
  std::optional<std::string> error;
  std::uint16_t mixed_port = 0;
  std::uint16_t api_port = 0;
  std::string api_secret;
  bool sysproxy = false;
  bool tun_active = false;
  bool syncing = false;
  std::uint64_t retry_after = 0;
  std::optional<std::string> core_version;
  std::optional<std::string> node;
  std::optional<std::string> auto_now;
  std::vector<NodeInfo> nodes;
  std::uint64_t up_speed = 0;
  std::uint64_t down_speed = 0;
  std::uint64_t up_total = 0;
  std::uint64_t down_total = 0;
  std::uint64_t generation = 0;
  ServiceStatus service;
};

// session.json of a TUN connection: what a restarted application needs to re-attach.
struct Session {
  std::uint16_t api_port = 0;
  std::string api_secret;
  std::uint16_t mixed_port = 0;
};

}  // namespace proxy
