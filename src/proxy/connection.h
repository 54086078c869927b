// The small accessors of the connection state that every part of proxy control shares (who
// writes what: ConnectionState in proxy.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/error.h"
#include "kit/guarded.h"
#include "proxy/types.h"

namespace proxy {

// Stores the phase and replaces `error` with the given text (none clears it). Callers rebuild
// the tray afterwards.
void set_connection_phase(ConnectionCell& cell, ConnectionPhase phase, std::optional<std::string> error = std::nullopt);
// Set just before the service is asked to start a core, so that a teardown after a failed
// start still asks the service to stop.
void set_tun_active(ConnectionCell& cell);
// One locked step: phase "connected", ports, secret, flags, version, counters zeroed and the
// generation incremented. Returns the new generation. The node list stays until the monitor's
// first poll replaces it.
std::uint64_t mark_connected(ConnectionCell& cell, std::uint16_t mixed_port, std::uint16_t api_port,
                             std::string api_secret, bool tun, std::optional<std::string> core_version);
// The core API address of the live connection; "尚未连接" in every phase but "connected".
kit::Result<ClashClient> require_connected(const ConnectionCell& cell);
std::uint64_t connection_generation(const ConnectionCell& cell);

}  // namespace proxy
