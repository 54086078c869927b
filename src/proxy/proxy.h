// What the rest of the application calls of proxy control. The rest of src/proxy/ is proxy
// control's own; code outside it includes only this header.
//
// The application state holds, for proxy control:
//   proxy::ConnectionCell connection;   // the connection state behind its mutex
//   proxy::CoreSlot core;               // the application-run core, if any
//   kit::AsyncMutex control_lock;       // connect, disconnect, core-loss handling, re-attach
// and builds one proxy::ProxyEnv (shared, as a ProxyHandle) that points at them and at the
// settings, the cached profile, the log ring, the tray, the service channel and the HTTP
// transport for rule-set downloads.
//
// Start-up (before any connection exists):  kill_leftover_cores() and
//            clear_leftover_system_proxy(dir)
// Commands:  proxy_command_rows(CommandEnv); connect -> co_await connect_proxy(h) (rejects with
//            error().message()), disconnect -> co_await disconnect_proxy(h) (never fails)
// Tray toggle:  disconnect_proxy when connected, connect_proxy when idle or in error,
//               nothing while connecting or disconnecting.
// Profile change:  co_await reconnect_if_connected(h)
// Exit (main thread, after the agent is stopped):  proxy_exit(h)
// Status and tray read:  connection.snapshot() (phase_name(phase) for the front end).
// Settings saved:  co_await carry_settings_to_connection(h, old, now)   (mode to the live core,
//                  a TUN switch reconnects)
// Start-up tasks:  spawn poll_service_status(h, service_channel()) and
//                  startup_connect(h, auto_connect)
// Service:  ensure_service (installs and waits until it answers), service_installed
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/command.h"
#include "backend/backend.h"
#include "ipc/protocol.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/guarded.h"
#include "kit/json.h"
#include "kit/process.h"
#include "kit/runtime.h"

namespace proxy {

// --- Records ---------------------------------------------------------------------------------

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
// under its own short-held mutex (ConnectionCell).
//
// Concurrency: the mutex is held only to copy or store fields, never across a wait, a
// blocking call or another lock. Phase and error are written only by connect, disconnect,
// core-loss handling and re-attach, each under the control lock; speeds and totals by the
// monitor of the live generation; node, auto_now and nodes by the monitor and the node commands.
struct ConnectionState {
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

using ConnectionCell = kit::Guarded<ConnectionState>;

ConnectionPhase connection_phase(const ConnectionCell& cell);

// The application-run core's slot: empty while no core runs in the application. Teardown
// takes the process out under the mutex and stops it outside. A core's output pipes belong to
// two reader threads, which end by themselves when the core closes its output at exit.
using CoreSlot = kit::Guarded<std::optional<kit::Process>>;

// The shared ring of log lines (application records and core output). The application core
// owns the real one; proxy control needs only these two operations.
class LogLines {
 public:
  virtual ~LogLines() = default;
  // Appends one line, dropping the oldest beyond the ring's bound.
  virtual void push(std::string line) = 0;
  // The newest n lines, oldest first.
  virtual std::vector<std::string> last(std::size_t n) const = 0;
};

// --- The environment -------------------------------------------------------------------------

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

// One rule-set file as the service's "start" request carries it.
struct EncodedRuleSetFile {
  std::string name;
  std::string data_b64;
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

// One HTTP GET as the rule-set refresh needs it. Blocking; runs on the blocking pool. The
// proxy, when given, is "http://127.0.0.1:{port}". Every status is a reply, not an error.
struct FetchReply {
  int status = 0;
  std::string body;
};
using FetchFn = std::function<kit::Result<FetchReply>(const std::string& url, const std::string& user_agent,
                                                      const std::optional<std::string>& proxy,
                                                      std::chrono::milliseconds limit)>;

// One saved mode change: the mode it replaced and its place among the mode writes, so a
// failed switch can be undone without undoing a newer change.
struct ModeWrite {
  ProxyMode previous = ProxyMode::rule;
  std::uint64_t serial = 0;
};

// Everything proxy control works on, gathered from the application state. The pointed-to
// members belong to the application state and outlive every task spawned here; tasks hold
// the handle (a shared pointer) so the gathering outlives them too.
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

// --- The service channel ---------------------------------------------------------------------

// Every request of the application has this limit...
inline constexpr std::chrono::milliseconds kServiceRequestLimit = std::chrono::seconds{30};
// ...except the wake-up cancel during exit, which must not hold the exit up.
inline constexpr std::chrono::milliseconds kExitWakeCancelLimit = std::chrono::seconds{3};

// True when `token` or `virelo-service` exists in the service directory.
bool service_installed();

// How this side reaches the service: whether it is installed, and one request with a limit.
// The real one is service_installed and service_request; tests put a scripted service here.
struct ServiceChannel {
  std::function<bool()> installed;
  std::function<kit::Result<ipc::Response>(const ipc::Request&, std::chrono::milliseconds)> request;
};
ServiceChannel service_channel();

// installed/version/start/stop/status through service_request, and the service directory.
ServiceHooks channel_service_hooks();

// Installs the service from beside the application, unless the installed one answers with the
// current protocol and a version not older than its own, and waits (up to 40 "version" requests
// 500 ms apart) until it answers. Errors: those of finding the service program beside the
// application ("缺少文件 {path}（请重新安装应用）") and of the administrator prompt ("已取消授权",
// "安装系统服务失败：{stderr}"), and "系统服务已安装但未响应，请查看 {service.log}".
boost::asio::awaitable<kit::Status> ensure_service(ProxyHandle h, ServiceChannel channel);

// --- Connect and disconnect ------------------------------------------------------------------

// Turns the cached profile into a running core. On failure everything the attempt started is
// torn down, the phase is "error" with the error's outermost message, and that error returns.
boost::asio::awaitable<kit::Status> connect_proxy(ProxyHandle h);
// Always ends in "idle": system proxy off, core stopped, session record gone.
boost::asio::awaitable<void> disconnect_proxy(ProxyHandle h);
// Disconnects and connects again when connected; a failed connect is only logged.
boost::asio::awaitable<void> reconnect_if_connected(ProxyHandle h);

// Called after the new settings were saved. While connected: a changed mode goes to the core
// (its failure is returned at once, and the TUN step is skipped); a changed `tun` disconnects
// and connects again with the saved settings, and a failure of that connect is only logged
// (the phase then shows "error"). When not connected nothing happens: the next connect reads
// the settings anyway. Takes no lock itself; disconnect and connect take the control lock.
boost::asio::awaitable<kit::Status> carry_settings_to_connection(ProxyHandle h, ProxySettings old, ProxySettings now);

// The mode from the front end or the tray: stored through env.store_mode and, while
// connected, switched on the running core. When the core refuses it, the stored mode goes back
// to the one the core still runs and the core's error is returned.
boost::asio::awaitable<kit::Status> apply_mode(ProxyHandle h, ProxyMode mode);

// The last n lines of the service's core.log, each "[core] "-prefixed.
std::vector<std::string> core_log_tail(const std::filesystem::path& service_dir, std::size_t n);

// --- Start-up and exit -----------------------------------------------------------------------

// Stops every core an earlier run left behind (the core beside the program; nothing at all
// when there is none).
void kill_leftover_cores();
// When the marker `sysproxy.on` is in the data directory, turns the system proxy off, then
// removes the marker. When turning it off fails the marker stays, so the next start tries
// again. Without the marker it runs nothing.
void clear_leftover_system_proxy(const std::filesystem::path& data_dir);

// Runs once. Takes over a TUN core that the service still runs for a session of an earlier run
// (recorded in session.json), or clears a stale record, and then connects when auto-connect is
// wanted. The re-attach holds the control lock while it rewrites the connection state, so a
// connect or disconnect from the tray or the front end waits for it. A failed auto-connect is
// only logged ("auto-connect failed: {chain}").
boost::asio::awaitable<void> startup_connect(ProxyHandle h, bool auto_connect);

// Forever (or until *stop is set, for tests): query, store, sleep 5 s on the handle's clock.
// Its "status" request is what renews the service's lease, so a TUN core ends by itself once
// the application is gone.
boost::asio::awaitable<void> poll_service_status(ProxyHandle h, ServiceChannel channel,
                                                 const std::atomic<bool>* stop = nullptr);

// Exit: runs disconnect_proxy on the runtime and waits for it. Call it from outside the
// runtime's threads (the main thread), never from a coroutine.
void proxy_exit(ProxyHandle h);

// --- Commands --------------------------------------------------------------------------------

// What proxy control's front-end commands need beyond its environment.
struct CommandEnv {
  ProxyHandle proxy;
  // Saves `tun` false in the application's settings, after the service was removed.
  std::function<kit::Status()> turn_tun_off;
  // The diagnosis's reading of the cached profile's metadata.
  std::function<std::optional<backend::ProfileMeta>()> profile_meta;
};

// Connect, disconnect, mode, node, latency, the service's installation, the reachability
// probes and the diagnosis; the rows are joined into the dispatcher's table.
app::CommandRows proxy_command_rows(CommandEnv env);

// Reads a mode value ("rule", "global") with the argument errors of app/json_read.h; the
// settings file's `mode` reads the same way.
kit::Result<ProxyMode> proxy_mode_from_value(const kit::Json& v);

}  // namespace proxy
