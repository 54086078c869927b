// The platform's credential store: one secret per (service, account). The assistant's API key
// lives there rather than in settings.json. On macOS it is the login keychain; here it is the
// Secret Service (gnome-keyring) through libsecret.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace app {

// Where the assistant's API key is kept.
inline constexpr const char* kKeyService = "com.virelo.desktop";
inline constexpr const char* kKeyAccount = "api_key";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, none when the store holds none, or an error when the store cannot say (not
  // reachable, locked). Callers must tell "none" from "could not read": an unread key is
  // never to be deleted.
  virtual kit::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  virtual kit::Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removing a secret that is not there succeeds.
  virtual kit::Status remove(std::string_view service, std::string_view account) = 0;
};

// How long one operation of the Secret Service store may take before it fails with "钥匙串 N 秒内
// 没有回应": a keyring that waits on a password prompt, or a service that does not answer, must
// not hold a save (and what waits on it) for ever.
inline constexpr std::chrono::milliseconds kCredentialStoreLimit{20000};

// The Secret Service store of the session bus. Calls block (D-Bus round trips), so they belong
// on the blocking pool or the setup path, each for at most `limit`. It never prompts: a locked
// item is a read error.
std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit = kCredentialStoreLimit);

}  // namespace app
