// The steps of connect and disconnect that only proxy control itself uses: the session
// record, the port search, the core check and the shared teardown. The application goes
// through proxy.h instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/error.h"
#include "proxy/connection.h"
#include "proxy/proxy.h"
#include "proxy/rulesets.h"
#include "proxy/types.h"

namespace proxy {

// "Virelo/{version} ({system}; {processor})".
std::string rule_set_user_agent(const std::string& app_version);

// Where the mixed port search starts for a `mixed_port` setting: the setting itself, or
// kDefaultMixedPort for a setting of 0 (a test bind to port 0 always succeeds, which would hand the inbound and
// the system proxy port 0). The file keeps its 0.
std::uint16_t mixed_port_search_start(std::uint16_t setting);

// The first port from `start` (up to 64 tried) that a listener on 127.0.0.1 can take; `start`
// itself when none can.
std::uint16_t pick_free_port(std::uint16_t start);

// The last 6 lines of the log ring.
std::vector<std::string> core_log_lines(const LogLines& ring);

kit::Status save_session(const std::filesystem::path& path, const Session& session);
// Exactly the three members, none twice; other members ignored.
kit::Result<Session> parse_session(std::string_view text);
std::filesystem::path session_path(const std::filesystem::path& data_dir);

// Whether the core still runs: the service's "status" in TUN mode, the child otherwise. Any
// failure counts as not running.
boost::asio::awaitable<bool> core_alive(ProxyHandle h, bool tun);

// The shared clean-up; never fails and leaves phase and error alone. Callers hold the
// control lock.
boost::asio::awaitable<void> teardown_connection(ProxyHandle h);

}  // namespace proxy
