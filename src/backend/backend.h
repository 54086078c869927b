// What the application calls of the backend client beyond single requests: the enrolment
// import, profile synchronisation, the account, e-mail login, invitation and payment calls, and
// logout. The application builds one BackendEnv from its state (the account and profile cells
// it shares with the store, the connection state's sync flags, proxy control's connect,
// reconnect and disconnect) and passes it, shared, to every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/account.h"
#include "backend/context.h"
#include "backend/profile.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace backend {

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

}  // namespace backend
