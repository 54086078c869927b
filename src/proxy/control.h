// Connect and disconnect: the connection's life cycle in system-proxy mode (the core as the
// application's child behind the system proxy) and TUN mode (the core inside the privileged
// service), and the one teardown that disconnect, a failed connect and a lost core share.
//
// Everything runs on the async runtime. The control lock is held for the whole of a connect,
// a disconnect and the monitor's core-loss handling; the state mutex only for single reads and
// writes. Blocking work (core check and version, networksetup, stopping a core, service
// requests) goes to the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/runtime.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/rulesets.h"
#include "proxy/types.h"

namespace proxy {

// The settings a connect reads, copied at its start.
struct ProxySettings {
  std::uint16_t mixed_port = kDefaultMixedPort;
  bool tun = false;
  ProxyMode mode = ProxyMode::rule;
};

// What a connect needs of the cached profile.
struct ProfileView {
  std::optional<std::string> blocked_reason;
  kit::Json json;
};

// The service's answer to "version".
struct ServiceVersion {
  std::uint32_t protocol = 1;  // 1 when the service does not say
  std::optional<std::string> singbox_version;
};

// The requests proxy control sends to the privileged service. Each is blocking and gets its
// time limit from the caller; the service channel client fills them in.
struct ServiceHooks {
  std::function<bool()> installed;
  std::function<kit::Result<ServiceVersion>(std::chrono::milliseconds)> version;
  std::function<kit::Status(const kit::Json& config, const std::vector<EncodedRuleSetFile>& rulesets,
                            std::chrono::milliseconds)>
      start;
  std::function<kit::Status(std::chrono::milliseconds)> stop;
  // "status": whether the service's core runs.
  std::function<kit::Result<bool>(std::chrono::milliseconds)> core_running;
  // The service directory, for its core.log.
  std::filesystem::path dir;
};

// Everything proxy control works on, gathered from the application state. The pointed-to
// members belong to the application state and outlive every task spawned here; tasks hold
// the handle (a shared pointer) so the gathering outlives them too.
// One saved mode change: the mode it replaced and its place among the mode writes, so a
// failed switch can be undone without undoing a newer change.
struct ModeWrite {
  ProxyMode previous = ProxyMode::rule;
  std::uint64_t serial = 0;
};

struct ProxyEnv {
  std::filesystem::path data_dir;
  kit::Runtime* runtime = nullptr;
  kit::Clock* clock = &kit::real_clock();
  ConnectionCell* connection = nullptr;
  CoreSlot* core_slot = nullptr;
  kit::AsyncMutex* control_lock = nullptr;
  std::shared_ptr<LogLines> log_ring;
  std::function<ProxySettings()> settings;
  // Saves a new mode in the application's settings (blocking: it writes the file), and tells
  // what it replaced and where it stands among the mode writes.
  std::function<kit::Result<ModeWrite>(ProxyMode)> store_mode;
  // Puts `previous` back, unless a newer mode write happened since (blocking).
  std::function<kit::Status(ModeWrite)> restore_mode;
  std::function<std::optional<ProfileView>()> profile;
  // The user text for a blocked profile's reason.
  std::function<std::string(const std::string& reason)> blocked_message;
  std::function<void()> refresh_tray;
  std::string app_version;
  // The User-Agent of rule-set downloads; empty: rule_set_user_agent(app_version).
  std::string user_agent;
  ServiceHooks service;
  FetchFn fetch;
  // Where sing-box sits; empty: beside the running program.
  std::filesystem::path program_dir;
  // The delay test's address (an https address answering 204); empty: kDelayTestUrl.
  std::string delay_test_url;
  // 32 lower-case hex digits per connection; random by default.
  std::function<std::string()> random_secret;
};
using ProxyHandle = std::shared_ptr<ProxyEnv>;

// The last n lines of the service's core.log, each "[core] "-prefixed.
std::vector<std::string> core_log_tail(const std::filesystem::path& service_dir, std::size_t n);

// Turns the cached profile into a running core. On failure everything the attempt started is
// torn down, the phase is "error" with the error's outermost message, and that error returns.
boost::asio::awaitable<kit::Status> connect_proxy(ProxyHandle h);
// Always ends in "idle": system proxy off, core stopped, session record gone.
boost::asio::awaitable<void> disconnect_proxy(ProxyHandle h);
// Disconnects and connects again when connected; a failed connect is only logged.
boost::asio::awaitable<void> reconnect_if_connected(ProxyHandle h);

// Start-up, before any connection exists: stops cores left over from an earlier run and
// turns off a system proxy an earlier run left on.
void proxy_startup_cleanup(const ProxyEnv& env);
// Exit: runs disconnect_proxy on the runtime and waits for it. Call it from outside the
// runtime's threads (the main thread), never from a coroutine.
void proxy_exit(ProxyHandle h);

}  // namespace proxy
