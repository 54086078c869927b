// The backend client's face: what the rest of the application uses of it. The records it
// shares (the account, the profile metadata, the cached profile), the cells the application
// state keeps them in, the environment the application builds from its state (the account and
// profile cells it shares with the store, the connection state's sync flags, proxy control's
// connect, reconnect and disconnect), the calls beyond single requests (the enrolment import,
// profile synchronisation, the account, e-mail login, invitation and payment calls, logout),
// the assistant engine's component and the command rows. The rest of src/backend/ is the
// client's own.
#pragma once

#include <set>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command/command.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/guarded.h"
#include "kit/json.h"
#include "kit/runtime.h"

namespace backend {

namespace asio = boost::asio;

// --- Records ---------------------------------------------------------------------------------

// account.json: the backend standing of this installation.
struct Account {
  std::vector<std::string> endpoints;      // backend base addresses, tried in order
  std::string token;                       // bearer token
  std::optional<std::string> public_key;   // base64 Ed25519 key that signs profiles and manifests
  std::optional<std::string> name;
  std::optional<std::string> etag;         // of the profile last stored
  std::string device_id;                   // 32 lower-case hex digits
  bool operator==(const Account&) const = default;
};

// profile.meta.json: the summary derived from the signed profile.
struct ProfileMeta {
  std::string name;
  std::string user_id;
  std::optional<std::string> expires_at;
  std::optional<std::uint64_t> last_sync;  // Unix seconds
  std::uint64_t update_interval = 3600;    // seconds, at least 300
  std::vector<std::string> endpoints;
  std::uint64_t node_count = 0;
  std::optional<std::string> blocked_reason;
  std::optional<std::string> latest_version;
  std::optional<std::string> min_version;   // lowest application version the backend accepts
  std::optional<std::string> download_url;
  bool operator==(const ProfileMeta&) const = default;
};

// The accepted proxy profile: its metadata, the exact bytes of profile.json and their parse.
struct CachedProfile {
  ProfileMeta meta;
  std::string raw;  // the exact bytes the backend sent and signed
  kit::Json json;   // parsed `raw`
};

// The account lock and the account it guards; absent means no enrolment code is imported.
using AccountCell = kit::GuardedOptional<Account>;
// The profile lock and the cached profile it guards.
using ProfileCell = kit::GuardedOptional<CachedProfile>;

// A copy of the current account, or none.
std::optional<Account> account_snapshot(const AccountCell& cell);
// Copies of the cached profile, or of its metadata alone; none without a profile.
std::optional<CachedProfile> profile_snapshot(const ProfileCell& cell);
std::optional<ProfileMeta> profile_meta_snapshot(const ProfileCell& cell);

// --- The profile's content -------------------------------------------------------------------

// First failure of: "配置缺少 singbox 段", "配置缺少 outbounds", "配置缺少 PROXY / AUTO 出站组",
// "配置缺少 route.final".
kit::Status validate_profile(const nlohmann::json& profile);
// The one parse of a profile body, for the fetch and the start-up loader alike: any JSON
// document (repeated keys included, nesting up to 128 levels) goes on to validate_profile.
kit::Result<nlohmann::json> parse_profile_body(std::string_view raw);
// Never fails. `now` is the Unix time recorded as `last_sync`; without it, the system clock's.
ProfileMeta profile_meta_from(const nlohmann::json& profile, const std::optional<Account>& account,
                              std::int64_t now);
ProfileMeta profile_meta_from(const nlohmann::json& profile, const std::optional<Account>& account);
// The user text for a blocked profile's reason.
std::string blocked_reason_message(std::string_view reason);

// --- What the client needs from the application ----------------------------------------------

// Each backend request's time limit.
inline constexpr std::chrono::milliseconds kRequestTimeout{25000};

// The runtime, the version for the User-Agent, the local proxy port while a connection is up,
// and the current account, passed in rather than read from global state.
struct BackendContext {
  kit::Runtime* runtime = nullptr;
  std::string app_version;
  // The mixed port of the running connection while its phase is "connected", else none. Read
  // once at the start of a call: a connection that comes or goes during it changes nothing.
  std::function<std::optional<std::uint16_t>()> connected_port;
  // account_snapshot of the application state.
  std::function<std::optional<Account>()> account;
  std::chrono::milliseconds timeout = kRequestTimeout;
  // The time recorded as a fetched profile's `last_sync`; none: the system clock.
  kit::Clock* clock = nullptr;
};

// Where a fetched profile is kept. The store lock serialises whole stores.
struct ProfileStore {
  std::filesystem::path data_dir;
  AccountCell* account = nullptr;
  ProfileCell* profile = nullptr;
  std::mutex* store_lock = nullptr;
  // Runs after the files are written, before the cached profile is replaced (the assistant
  // settings take the profile's managed endpoint here).
  std::function<void(const CachedProfile&)> after_store;
};

struct BackendEnv {
  BackendContext ctx;  // runtime, version, connected port, account snapshot
  ProfileStore store;  // the files, the account and profile cells, the profile-store lock
  kit::Clock* clock = nullptr;

  // The connection state's members that synchronisation reads and writes.
  std::function<void(bool)> set_syncing;
  std::function<std::uint64_t()> retry_after;
  std::function<void(std::uint64_t)> set_retry_after;
  std::function<bool()> connected;     // phase is "connected"
  std::function<bool()> auto_connect;  // the setting
  // Empties the node list and clears the selected and automatic node.
  std::function<void()> clear_nodes;

  // Proxy control, each under the control lock.
  std::function<asio::awaitable<void>()> disconnect;
  std::function<asio::awaitable<void>()> reconnect_if_connected;
  std::function<asio::awaitable<kit::Status>()> connect;
};
using BackendHandle = std::shared_ptr<const BackendEnv>;

// --- What the application hands other subsystems ----------------------------------------------

// With the imported account. Errors: "还没有导入激活码" (nothing sent); the server's message or
// "服务器返回 {status}"; a no_answer with uncertain_message(path) when a send_once request may
// have reached the server; otherwise the last attempt's error.
asio::awaitable<kit::Result<nlohmann::json>> api_call(BackendContext ctx, std::string path,
                                                      std::optional<std::string> body, bool send_once);

// The reader of account.json's text: missing keys take their defaults, null is absent for the
// optional keys, unknown keys are ignored; a wrong type or a key given twice is an error.
kit::Result<Account> parse_account(std::string_view text);

// A downloaded component's file: beside the running executable first, then in the data
// directory's "engine" folder; the first existing regular file (links followed).
std::optional<std::filesystem::path> engine_file_path(const std::filesystem::path& data_dir, std::string_view name);

// --- Import and synchronisation -------------------------------------------------------------

// Parses the code, fetches and stores its first profile, then disconnects (blocked profile),
// reconnects, or starts a connection in the background as the settings ask.
asio::awaitable<kit::Result<ProfileMeta>> import_enrolment_code(BackendHandle h, std::string code);

struct SyncResult {
  ProfileMeta meta;
  bool changed = false;
};
nlohmann::ordered_json sync_result_json(const SyncResult& r);

// One synchronisation now: 304 moves only `last_sync`; 403 records the reason and disconnects;
// a new profile is stored (dropped when the account changed meanwhile) and reconnects when it
// differs. A failure holds the background task back for 300 s.
asio::awaitable<kit::Result<SyncResult>> sync_profile(BackendHandle h);

// Seconds the background task waits after start and between its checks.
inline constexpr std::chrono::seconds kSyncFirstWait{8};
inline constexpr std::chrono::seconds kSyncCheckPeriod{60};
inline constexpr std::uint64_t kSyncRetryHold = 300;

// Whether the background task syncs at `now` (Unix seconds).
bool sync_due(const ProfileMeta& meta, std::uint64_t retry_after, std::uint64_t now);
// The life-time task: checks every minute, on the handle's clock, and syncs when due.
asio::awaitable<void> background_sync(BackendHandle h);

// Disconnects, then under the profile-store lock forgets the account and the profile and
// removes their files (and config.json); then clears the node list.
asio::awaitable<void> logout(BackendHandle h);

// --- Account and e-mail codes ---------------------------------------------------------------

struct EmailCodeStatus {
  std::uint64_t resend_after = 60;
  std::uint64_t expires_in = 600;
  bool unconfirmed = false;
  bool operator==(const EmailCodeStatus&) const = default;
};
nlohmann::ordered_json email_code_status_json(const EmailCodeStatus& s);
// The answer to a request for a code: a lost answer or a 200 without "ok": true is taken as
// "maybe sent" (60, 600, unconfirmed); other errors stay errors.
kit::Result<EmailCodeStatus> email_code_status_from(const kit::Result<nlohmann::json>& outcome, std::string_view path);

asio::awaitable<kit::Result<nlohmann::json>> get_account(BackendHandle h);
asio::awaitable<kit::Result<EmailCodeStatus>> account_email_start(BackendHandle h, std::string email);
asio::awaitable<kit::Result<nlohmann::json>> account_email_verify(BackendHandle h, std::string email, std::string code);

// --- E-mail login ---------------------------------------------------------------------------

struct InviteOutcome {
  bool ok = false;
  std::optional<std::string> message;
  std::vector<std::string> reward;
  bool operator==(const InviteOutcome&) const = default;
};
// An object read by member name, or an array [ok, message, reward] of one to three elements;
// anything else is unreadable (none).
std::optional<InviteOutcome> invite_outcome_from(const nlohmann::json& v);

struct LoginRequest {
  std::string email;
  std::string code;
  std::optional<std::string> invite;
  std::optional<std::string> invite_source;
};
// The verify body: trimmed e-mail and code, "invite" only when not blank after trimming,
// "invite_source" only beside an "invite" and when not empty.
nlohmann::json email_login_body(const LoginRequest& r);

asio::awaitable<kit::Result<EmailCodeStatus>> email_login_start(BackendHandle h, std::string email);
// Verifies the code and imports the enrolment code of the reply; resolves with
// {user_id, created, invite}.
asio::awaitable<kit::Result<nlohmann::ordered_json>> email_login_verify(BackendHandle h, LoginRequest request);

// --- Invitations ----------------------------------------------------------------------------

// Six ASCII digits, the first not "0".
bool invite_code_form(std::string_view code);
asio::awaitable<kit::Result<bool>> invite_check(BackendHandle h, std::string code);
asio::awaitable<kit::Result<nlohmann::json>> invite_info(BackendHandle h);
asio::awaitable<kit::Result<nlohmann::json>> invite_bind(BackendHandle h, std::string code, std::optional<std::string> source);

// --- Membership and payments ----------------------------------------------------------------

inline constexpr const char* kPayPlatform = "mac";

// 1 to `max` bytes of A-Z, a-z, 0-9, "_" and "-".
bool id_form(std::string_view id, std::size_t max);
// Adds "method" for "wechat" or "alipay"; absent or empty adds nothing; else "付款方式不对".
kit::Status parse_pay_method(nlohmann::json& body, const std::optional<std::string>& method);

struct PayCreate {
  std::optional<std::string> package;
  std::optional<double> yuan;
  std::string request_id;
  std::optional<std::string> method;
};
kit::Result<nlohmann::json> pay_create_body(const PayCreate& p);
kit::Result<nlohmann::json> pay_create_plan_body(const std::string& plan, const std::string& request_id,
                                                 const std::optional<std::string>& method);
// "desk-" and 32 lower-case hex digits, new for every purchase.
std::string card_request_id();

asio::awaitable<kit::Result<nlohmann::json>> pay_options(BackendHandle h);
asio::awaitable<kit::Result<nlohmann::json>> membership_status(BackendHandle h);
asio::awaitable<kit::Result<nlohmann::json>> pay_orders(BackendHandle h);
asio::awaitable<kit::Result<nlohmann::json>> pay_order(BackendHandle h, std::string id);
asio::awaitable<kit::Result<nlohmann::json>> pay_create(BackendHandle h, PayCreate p);
asio::awaitable<kit::Result<nlohmann::json>> pay_create_plan(BackendHandle h, std::string plan, std::string request_id,
                                                             std::optional<std::string> method);
// Buys the card, then syncs the profile (a failed sync is only logged); resolves with the
// reply's "account", or the whole reply.
asio::awaitable<kit::Result<nlohmann::json>> purchase_card(BackendHandle h, std::string card_id);

// --- The assistant engine's component -------------------------------------------------------

// Sends one event to every window; failures are the sender's to ignore.
using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

// What an installation needs from the application.
// The installations that run now, by folder name: two of one component would share partial
// files. One per application, shared by every ComponentEnv made for it.
struct ComponentInstalls {
  std::mutex mu;
  std::set<std::string, std::less<>> running;  // guarded by mu
};

struct ComponentEnv {
  BackendContext backend;           // runtime, version, account, the connected mixed port
  std::filesystem::path data_dir;
  EmitFn emit;                      // to every window
  std::shared_ptr<ComponentInstalls> installs = std::make_shared<ComponentInstalls>();
};

// The command bodies: null or the whole error chain; the status object (never fails).
asio::awaitable<kit::Status> assistant_engine_install(ComponentEnv env);
asio::awaitable<std::string> assistant_engine_status(ComponentEnv env);

// --- Commands --------------------------------------------------------------------------------

// Enrolment import, sync, the account, e-mail login, invitations, membership and payments, and
// logout; the rows are joined into the dispatcher's table.
app::CommandRows backend_command_rows(BackendHandle h);

// One way to the backend: direct, or through the local proxy on the connection's mixed port.
struct Route {
  std::optional<std::uint16_t> proxy_port;  // none: direct

  static Route direct() { return {}; }
  static Route local_proxy(std::uint16_t port) { return Route{port}; }
  // "http://127.0.0.1:{port}" for the proxy route.
  std::optional<std::string> proxy() const {
    if (!proxy_port) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(*proxy_port);
  }
};

// [direct] or, while connected, [direct, local proxy].
inline std::vector<Route> routes_now(const BackendContext& ctx) {
  std::vector<Route> routes{Route::direct()};
  if (ctx.connected_port)
    if (auto port = ctx.connected_port()) routes.push_back(Route::local_proxy(*port));
  return routes;
}

}  // namespace backend
