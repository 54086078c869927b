#include "app/state.h"

#include <chrono>
#include <limits>

#include "command/json_read.h"
#include "kit/fs.h"
#include "kit/log.h"

namespace app {

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

kit::Result<std::uint64_t> read_u64(const kit::Json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The text of a file, or none when it is missing or cannot be read (both count as missing).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto text = kit::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

kit::Result<backend::ProfileMeta> profile_meta_from_text(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return kit::fail(doc.error());
  backend::ProfileMeta m;
  auto r = each_member(*doc, "struct ProfileMeta", [&](const std::string& key, const kit::Json& v) -> kit::Status {
    if (key == "name") return assign(read_string(v), m.name);
    if (key == "user_id") return assign(read_string(v), m.user_id);
    if (key == "expires_at") return assign(read_optional_string(v), m.expires_at);
    if (key == "last_sync") return assign(read_optional_u64(v), m.last_sync);
    if (key == "update_interval") return assign(read_u64(v), m.update_interval);
    if (key == "endpoints") return assign(read_strings(v), m.endpoints);
    if (key == "node_count") return assign(read_u64(v), m.node_count);
    if (key == "blocked_reason") return assign(read_optional_string(v), m.blocked_reason);
    if (key == "latest_version") return assign(read_optional_string(v), m.latest_version);
    if (key == "min_version") return assign(read_optional_string(v), m.min_version);
    if (key == "download_url") return assign(read_optional_string(v), m.download_url);
    return {};
  });
  if (!r) return kit::fail(r.error());
  return m;
}

namespace {

// The stored key replaces the file's; without one (or when the store cannot be read) the
// file's value stands, and the next save moves it into the store.
void read_stored_key(AppState& state, Settings& settings) {
  state.stored_key = StoredKey::absent;
  if (!state.credentials) {
    state.stored_key = StoredKey::unreadable;
    return;
  }
  auto key = state.credentials->read(kKeyService, kKeyAccount);
  if (!key) {
    state.stored_key = StoredKey::unreadable;
  } else if (*key) {
    settings.assistant.api_key = std::move(**key);
    state.stored_key = StoredKey::held;
  }
}

// The caller holds settings_save_lock.
void load_stored_key_locked(AppState& state) {
  if (state.stored_key != StoredKey::unread) return;
  Settings settings = state.settings.snapshot();
  read_stored_key(state, settings);
  state.settings.set(std::move(settings));
}

}  // namespace

void load_stored_key(AppState& state) {
  std::lock_guard lock(state.settings_save_lock);
  load_stored_key_locked(state);
}

std::shared_ptr<AppState> load_app_state(std::filesystem::path data_dir, std::shared_ptr<LogRing> logs,
                                         std::shared_ptr<CredentialStore> credentials, const ProfileChecks& checks,
                                         KeyRead key_read) {
  auto state = std::make_shared<AppState>(std::move(data_dir), std::move(logs), std::move(credentials));
  const auto& dir = state->data_dir;

  // 1. Settings, accepted or rejected whole.
  Settings settings;
  auto settings_path = dir / "settings.json";
  if (auto text = read_whole(settings_path)) {
    auto parsed = settings_from_text(*text);
    if (parsed) settings = std::move(*parsed);
    else VLOG_WARN(kStateTarget, "ignoring corrupt {}: {}", settings_path.string(), parsed.error().chain());
  }
  if (key_read == KeyRead::later && state->credentials)
    state->stored_key = StoredKey::unread;
  else
    read_stored_key(*state, settings);
  state->settings.set(std::move(settings));

  // 2. Account.
  std::optional<backend::Account> account;
  auto account_path = dir / "account.json";
  if (auto text = read_whole(account_path)) {
    auto parsed = backend::parse_account(*text);
    if (parsed) account = std::move(*parsed);
    else VLOG_WARN(kStateTarget, "ignoring corrupt {}: {}", account_path.string(), parsed.error().chain());
  }

  // 3-5. The cached profile, only with an account and a way to check it.
  std::optional<backend::CachedProfile> profile;
  if (account && checks) {
    if (auto raw = read_whole(dir / "profile.json")) {
      // Read as strictly as a fetched body, so what a fetch accepted loads again. A file that
      // does not parse is as unusable as one that fails the check: both are told.
      auto json = backend::parse_profile_body(*raw);
      if (!json || !checks.validate_profile(*json)) {
        VLOG_WARN(kProfileTarget, "cached profile is invalid, ignoring");
      } else {
        std::optional<backend::ProfileMeta> meta;
        auto meta_path = dir / "profile.meta.json";
        if (auto text = read_whole(meta_path)) {
          auto parsed = profile_meta_from_text(*text);
          if (parsed) meta = std::move(*parsed);
          else VLOG_WARN(kStateTarget, "ignoring corrupt {}: {}", meta_path.string(), parsed.error().chain());
        }
        if (!meta) meta = checks.profile_meta_from(*json, *account);
        profile = backend::CachedProfile{std::move(*meta), std::move(*raw), std::move(*json)};
      }
    }
  }
  state->account.set(std::move(account));
  state->profile.set(std::move(profile));
  return state;
}

backend::ProfileStore profile_store(AppState& state) {
  backend::ProfileStore store;
  store.data_dir = state.data_dir;
  store.account = &state.account;
  store.profile = &state.profile;
  store.store_lock = &state.profile_store_lock;
  return store;
}

Settings settings_snapshot(const AppState& state) { return state.settings.snapshot(); }

std::optional<backend::ProfileMeta> profile_meta_snapshot(const AppState& state) {
  return backend::profile_meta_snapshot(state.profile);
}

namespace {

// Writes `next`; the caller holds settings_save_lock.
kit::Status save_locked(AppState& state, const Settings& next) {
  const Settings old = state.settings.snapshot();
  const std::string& new_key = next.assistant.api_key;
  const std::string& old_key = old.assistant.api_key;

  bool touch_store = false;
  switch (state.stored_key) {
    case StoredKey::held: touch_store = new_key != old_key; break;
    case StoredKey::absent: touch_store = !new_key.empty(); break;  // also moves a file-only key in
    case StoredKey::unreadable:
    case StoredKey::unread:  // not reached: the savers read the key first
      // A key we never managed to read may sit in the store: never delete it, and only write
      // when a different key is being set.
      touch_store = new_key != old_key && !new_key.empty();
      break;
  }

  std::optional<std::string> previous;  // what the store held before, to put back on failure
  if (touch_store) {
    if (!state.credentials) return kit::fail("没有可用的钥匙串");
    auto current = state.credentials->read(kKeyService, kKeyAccount);
    if (!current) return kit::fail(std::move(current.error()));
    previous = std::move(*current);
    auto stored = new_key.empty() ? state.credentials->remove(kKeyService, kKeyAccount)
                                  : state.credentials->write(kKeyService, kKeyAccount, new_key);
    if (!stored) return stored;
  }

  auto written = kit::write_atomic(state.data_dir / "settings.json", settings_file_text(next));
  if (!written) {
    if (touch_store) {
      // The save failed as a whole, so the store must not keep the new key either.
      if (previous) (void)state.credentials->write(kKeyService, kKeyAccount, *previous);
      else (void)state.credentials->remove(kKeyService, kKeyAccount);
    }
    return written;
  }
  if (touch_store) state.stored_key = new_key.empty() ? StoredKey::absent : StoredKey::held;
  state.settings.set(next);
  return {};
}

}  // namespace

kit::Status save_settings(AppState& state, const Settings& next) {
  std::lock_guard lock(state.settings_save_lock);
  if (state.stored_key != StoredKey::unread) return save_locked(state, next);
  // `next` was made from settings without the stored key: a key it carries unchanged is the one
  // it saw, so the stored one takes its place; a different key is a new one being set.
  const std::string seen = state.settings.snapshot().assistant.api_key;
  load_stored_key_locked(state);
  Settings with_key = next;
  if (with_key.assistant.api_key == seen) with_key.assistant.api_key = state.settings.snapshot().assistant.api_key;
  return save_locked(state, with_key);
}

kit::Status update_settings(AppState& state, const std::function<kit::Status(Settings&)>& change) {
  std::lock_guard lock(state.settings_save_lock);
  load_stored_key_locked(state);
  Settings next = state.settings.snapshot();
  if (auto r = change(next); !r) return r;
  return save_locked(state, next);
}

}  // namespace app
