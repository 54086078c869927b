#include "proxy/connection.h"

namespace proxy {

std::string_view proxy_mode_name(ProxyMode mode) { return mode == ProxyMode::global ? "global" : "rule"; }

std::string_view phase_name(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::idle: return "idle";
    case ConnectionPhase::connecting: return "connecting";
    case ConnectionPhase::connected: return "connected";
    case ConnectionPhase::disconnecting: return "disconnecting";
    case ConnectionPhase::error: return "error";
  }
  return "idle";
}

ConnectionPhase connection_phase(const ConnectionCell& cell) {
  return cell.with([](const ConnectionState& s) { return s.phase; });
}

void set_connection_phase(ConnectionCell& cell, ConnectionPhase phase, std::optional<std::string> error) {
  cell.with([&](ConnectionState& s) {
    s.phase = phase;
    s.error = std::move(error);
  });
}

void set_tun_active(ConnectionCell& cell) {
  cell.with([](ConnectionState& s) { s.tun_active = true; });
}

std::uint64_t mark_connected(ConnectionCell& cell, std::uint16_t mixed_port, std::uint16_t api_port,
                             std::string api_secret, bool tun, std::optional<std::string> core_version) {
  return cell.with([&](ConnectionState& s) {
    s.phase = ConnectionPhase::connected;
    s.error.reset();
    s.mixed_port = mixed_port;
    s.api_port = api_port;
    s.api_secret = std::move(api_secret);
    s.sysproxy = !tun;
    s.tun_active = tun;
    s.core_version = std::move(core_version);
    s.up_speed = s.down_speed = s.up_total = s.down_total = 0;
    return ++s.generation;
  });
}

kit::Result<ClashClient> require_connected(const ConnectionCell& cell) {
  return cell.with([](const ConnectionState& s) -> kit::Result<ClashClient> {
    if (s.phase != ConnectionPhase::connected) return kit::fail("尚未连接");
    return ClashClient{s.api_secret, s.api_port};
  });
}

std::uint64_t connection_generation(const ConnectionCell& cell) {
  return cell.with([](const ConnectionState& s) { return s.generation; });
}

}  // namespace proxy
