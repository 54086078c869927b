// Remote control's state: the managed `Remote` with its two locks, the persisted `Stored`
// record (remote.json), the identity key (remote-identity.pk8), the runtime record, the status
// and the helpers every part of remote control uses.
//
// Who touches what: `config` is guarded by `config_mu`, `runtime` by `runtime_mu`. Code that
// holds both takes `runtime_mu` first. Both are held only for short copies and updates, never
// across a network wait, a sleep, an event or a file write. `data_dir`, `init_error`,
// `identity` and `env` are set before any thread or task starts and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/json.h"
#include "kit/process.h"
#include "kit/runtime.h"
#include "remote/crypto.h"

namespace remote {

inline constexpr const char* kLogTarget = "virelo_desktop_lib::remote";

struct Phone {
  std::string id;
  std::string name;
  std::string key;  // base64url Ed25519 public key, as the phone sent it
  std::uint64_t paired_at = 0;
  std::uint64_t last_seen = 0;
  bool operator==(const Phone&) const = default;
};

struct Stored {
  bool enabled = false;
  std::string desktop_id;
  std::string name;
  bool keep_awake = false;
  std::vector<Phone> phones;
  bool operator==(const Stored&) const = default;
};

struct RelayStatus {
  enum class State { off, connecting, online, error };
  State state = State::off;
  std::string error;  // for error only
  bool operator==(const RelayStatus&) const = default;
  static RelayStatus off() { return {}; }
  static RelayStatus connecting() { return {State::connecting, {}}; }
  static RelayStatus online() { return {State::online, {}}; }
  static RelayStatus failed(std::string text) { return {State::error, std::move(text)}; }
};

struct PairOffer {
  std::string token;
  std::string ticket;
  std::string qr;
  Bytes secret;
  std::int64_t expires = 0;
};

struct PairRequest {
  std::string name;
  std::string key;
  std::string code;
  Bytes secret;
  std::int64_t expires = 0;
};

struct PendingHandshake {
  std::string transcript;
  Bytes keys;  // 64 bytes: receive key, then send key
};

struct PhoneSession {
  // chunk id -> one slot per part; at most two ids once a third begins
  std::map<std::string, std::vector<std::optional<Bytes>>> partials;
  Bytes recv_key;
  Bytes send_key;
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
};

class SendQueue;   // to the "remote-send" thread (send.h)
class RelayQueue;  // text frames to the relay writer (relay.h)
struct RelayTask;  // the running relay task (relay.h)

struct RemoteRuntime {
  std::shared_ptr<SendQueue> send_queue;
  std::vector<std::string> online;
  std::optional<std::string> room;
  std::optional<PairOffer> offer;
  RelayStatus relay_status;
  std::optional<kit::Process> keep_awake_child;
  std::map<std::string, PendingHandshake> handshakes;
  std::map<std::string, PhoneSession> sessions;
  std::map<std::string, PairRequest> pair_requests;
  std::shared_ptr<RelayQueue> relay_queue;
  std::shared_ptr<RelayTask> relay_task;
};

// The account's part the relay needs: the backend's addresses and the bearer token.
struct RelayAccount {
  std::vector<std::string> endpoints;
  std::string token;
};

// What remote control needs of the application, filled by the application's remote link.
struct RemoteEnv {
  std::function<void(const std::string& event, const std::string& payload)> emit;       // every window
  std::function<void(const std::string& event, const std::string& payload)> emit_main;  // window "main"
  kit::Clock* clock = &kit::real_clock();
  kit::Runtime* runtime = nullptr;
  std::string app_version;
  std::function<std::optional<RelayAccount>()> account;
  // The process activity of the owner "remote" (shared with the scheduled tasks' keep-awake).
  std::function<void(bool on)> hold_activity;
  // An environment variable, or none (VIRELO_RELAY); std::getenv unless a test says otherwise.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // Told of every key and counter the desktop seals with (test builds keep a log of them).
  std::function<void(std::span<const std::uint8_t> key, std::uint64_t counter)> on_seal;
  // Pair-request expiry task's wait; the Part's 151 s.
  std::chrono::milliseconds pair_timeout{151000};
};

struct Remote {
  std::filesystem::path data_dir;
  std::optional<std::string> init_error;
  Ed25519Key identity;

  mutable std::mutex config_mu;
  Stored config;
  mutable std::mutex runtime_mu;
  RemoteRuntime runtime;

  RemoteEnv env;

  // The "remote-send" thread; joined by stop_remote.
  std::thread send_thread;
  std::atomic<bool> stopping{false};

  ~Remote();
  // Seals with `key` at `counter`, telling env.on_seal.
  Bytes seal_with(std::span<const std::uint8_t> key, std::uint64_t counter, std::string_view plaintext) const;
};

// --- remote.json and the identity key ------------------------------------------------------

// How a remote.json text reads: the record, or why it is unusable.
kit::Result<Stored> stored_from_text(std::string_view text);
std::string stored_to_text(const Stored& stored);

// Never fails: failures end in defaults or in `init_error`.
std::shared_ptr<Remote> load_remote(const std::filesystem::path& data_dir);
// Writes remote.json through "remote.json.tmp"; failures are silent.
void save_remote_config(const Remote& remote);
kit::Result<Ed25519Key> generate_identity_key(const std::filesystem::path& path);
std::string computer_name();

// --- helpers -------------------------------------------------------------------------------

std::string clean_display_name(std::string_view text);
bool valid_phone_id(std::string_view id);
bool valid_desktop_id(std::string_view id);
const Phone* find_phone(const std::vector<Phone>& phones, std::string_view id);
void remove_phone(std::vector<Phone>& phones, std::string_view id);
std::vector<std::string> json_string_array(const kit::Json& value, std::string_view key);

// --- status ----------------------------------------------------------------------------------

struct RemoteStatus {
  bool enabled = false;
  std::string state;
  std::optional<std::string> error;
  std::string name;
  bool keep_awake = false;
  struct PhoneLine {
    std::string id, name;
    std::uint64_t paired_at = 0, last_seen = 0;
    bool online = false, connected = false;
  };
  std::vector<PhoneLine> phones;
  std::optional<std::pair<std::string, std::int64_t>> pairing;  // qr, expires
  struct Asking {
    std::string id, name, code;
    std::int64_t expires = 0;
  };
  std::vector<Asking> asking;
};

RemoteStatus remote_status_snapshot(const Remote& remote);
nlohmann::ordered_json write_status_json(const RemoteStatus& status);
nlohmann::ordered_json pair_offer_json(const std::string& qr, std::int64_t expires);
void emit_remote_status(const Remote& remote);
// Ends a phone's session: drops its handshake and session; emits when a session went.
void session_down(Remote& remote, const std::string& phone);
// "remote://session" {"phone", "up"}.
void emit_session(const Remote& remote, const std::string& phone, bool up);
void emit(const Remote& remote, const std::string& event, const kit::Json& payload);

}  // namespace remote
