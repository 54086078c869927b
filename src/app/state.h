// AppState: the one state object of the application core, built once at start-up from the
// files in the data directory and shared by every command body, the tray, the status report
// and the background tasks.
//
// Locks: each mutable member sits in its own kit::Guarded and is held only to copy a value in or
// out, one at a time, never across a wait. `control_lock` (async, FIFO) is held across waits
// by connect, disconnect, core-loss recovery and start-up connect. `profile_store_lock`
// serialises storing a synced profile against logout. `settings_save_lock` serialises
// settings saves from read to write, so a later save cannot undo one it did not see.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/credentials.h"
#include "app/log.h"
#include "app/settings.h"
#include "app/update_status.h"
#include "backend/backend.h"
#include "kit/error.h"
#include "kit/guarded.h"
#include "kit/json.h"
#include "kit/process.h"
#include "kit/runtime.h"
#include "proxy/proxy.h"

namespace app {

// What the store knows about the key, relative to the key held in the settings.
enum class StoredKey {
  held,        // the store holds exactly the in-memory key
  absent,      // the store holds no key (a key in memory came from the file only)
  unreadable,  // the store could not be read at load: never overwrite or delete blindly
  unread,      // not read yet: load_stored_key, or the next save, reads it first
};

struct AppState {
  AppState(std::filesystem::path data_dir, std::shared_ptr<LogRing> logs, std::shared_ptr<CredentialStore> credentials)
      : data_dir(std::move(data_dir)), logs(std::move(logs)), credentials(std::move(credentials)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  const std::shared_ptr<LogRing> logs;

  kit::Guarded<Settings> settings;                      // written only by save_settings
  // The account and the cached profile are the backend client's own cells: its stores and
  // logout write them through profile_store(), and everything else reads these same values.
  backend::AccountCell account;
  backend::ProfileCell profile;
  proxy::ConnectionCell conn;                           // by proxy control
  proxy::CoreSlot core;                                 // the application-run core, if any
  kit::Guarded<UpdateStatus> update;                    // by the update check (update.cpp)

  kit::AsyncMutex control_lock;
  std::mutex profile_store_lock;

  // Settings saving: the credential store of the API key and what it is known to hold.
  const std::shared_ptr<CredentialStore> credentials;
  std::mutex settings_save_lock;
  StoredKey stored_key = StoredKey::absent;  // guarded by settings_save_lock
  // Saves that set the mode, counted so that a mode switch the core refused puts the old mode
  // back only when no newer one was saved meanwhile. Guarded by settings_save_lock.
  std::uint64_t mode_writes = 0;

  // The component installations that run now (component_env hands it to each one).
  const std::shared_ptr<backend::ComponentInstalls> component_installs = std::make_shared<backend::ComponentInstalls>();
  // Set while an application update installs (install_update): one at a time.
  std::atomic<bool> installing_update{false};

  // Proxy control's view of this state, built once on first use (proxy_handle in proxy_link).
  std::once_flag proxy_once;
  proxy::ProxyHandle proxy;
  // The backend client's view of it (backend_handle in backend_link).
  std::once_flag backend_once;
  backend::BackendHandle backend;
};

// The backend client's view of the account and profile files and cells, with the
// profile-store lock. `after_store` is left for the caller to fill.
backend::ProfileStore profile_store(AppState& state);

// The current time in whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now();

// The profile check and the metadata derivation belong to the backend client; the loader calls
// them through these. Without them no cached profile can be accepted, so the profile files are
// then not read at all.
struct ProfileChecks {
  std::function<kit::Status(const kit::Json& profile)> validate_profile;
  std::function<backend::ProfileMeta(const kit::Json& profile, const backend::Account& account)> profile_meta_from;
  explicit operator bool() const { return validate_profile && profile_meta_from; }
};

// When the API key is read from the credential store: with the files, or later through
// load_stored_key (start-up: the store may wait on the session keyring for a long time).
enum class KeyRead { at_load, later };

// Builds the state from settings.json, account.json, profile.json and profile.meta.json in
// `data_dir`, and the API key from the credential store. Never fails: a missing file gives its
// default silently, a corrupt one is logged and gives its default. Reads only.
std::shared_ptr<AppState> load_app_state(std::filesystem::path data_dir, std::shared_ptr<LogRing> logs,
                                         std::shared_ptr<CredentialStore> credentials, const ProfileChecks& checks,
                                         KeyRead key_read = KeyRead::at_load);

// Reads the API key from the credential store if that is still to do (KeyRead::later), under
// settings_save_lock, so a save never runs on a key it has not seen. Blocks on the store.
void load_stored_key(AppState& state);

// The reader of profile.meta.json, with the same rules as settings.json: every member
// optional, null meaning none for the optional ones, unknown keys skipped, wrong types and
// repeated keys rejecting the whole file. (account.json is read by the backend client's
// parse_account.)
kit::Result<backend::ProfileMeta> profile_meta_from_text(std::string_view text);

// A copy of the settings, taken under their mutex.
Settings settings_snapshot(const AppState& state);

// Writes `next` to settings.json and then swaps it into memory. The API key goes to the
// credential store (only when it changed, or when it was found in the file only); a failed file
// write puts the previous key back. On failure, file, store and memory keep the old value.
// Blocking: call it off the event loop's thread.
kit::Status save_settings(AppState& state, const Settings& next);

// Read, change, write under the save lock: `change` edits a fresh copy of the current settings
// and may refuse with an error, in which case nothing is saved. Prefer this to save_settings,
// so concurrent writers of different members never undo each other.
kit::Status update_settings(AppState& state, const std::function<kit::Status(Settings&)>& change);

// A copy of the cached profile's metadata, or none.
std::optional<backend::ProfileMeta> profile_meta_snapshot(const AppState& state);

}  // namespace app
