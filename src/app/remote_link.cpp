#include "app/remote_link.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/assistant_link.h"
#include "app/main_window.h"
#include "assistant/assistant.h"
#include "backend/backend.h"
#include "kit/codec.h"

namespace app {

std::shared_ptr<remote::Remote> make_remote_env(AppHandle& app, std::shared_ptr<remote::Remote> loaded) {
  auto& env = loaded->env;
  ShellPort* shell = &app.shell;
  env.emit = [shell](const std::string& event, const std::string& payload) { shell->emit(event, payload); };
  env.emit_main = [shell](const std::string& event, const std::string& payload) {
    shell->emit_to(kMainWindow, event, payload);
  };
  env.clock = &app.clock;
  env.runtime = &app.runtime;
  env.app_version = app.info.version;
  std::shared_ptr<AppState> state = app.state;
  env.account = [state]() -> std::optional<remote::RelayAccount> {
    auto a = backend::account_snapshot(state->account);
    if (!a) return std::nullopt;
    return remote::RelayAccount{a->endpoints, a->token};
  };
  std::shared_ptr<const assistant::AssistantEnv> agent = make_assistant_env(app);
  env.hold_activity = [agent](bool on) { assistant::hold_activity(*agent, "remote", on); };
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
#if defined(VIRELO_AUTOMATION_COMMANDS)
  // Test builds: every key and counter the desktop seals with, one line each (a digest of the
  // key, never the key), so a test can see that no pair is used twice.
  if (const char* log = std::getenv("VIRELO_SEAL_LOG"); log && *log) {
    std::string path = log;
    auto mu = std::make_shared<std::mutex>();
    env.on_seal = [path, mu](std::span<const std::uint8_t> key, std::uint64_t counter) {
      auto digest = remote::sha256(key);
      std::lock_guard lock(*mu);
      if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s %llu\n", kit::hex_encode(digest).c_str(), static_cast<unsigned long long>(counter));
        std::fclose(f);
      }
    };
  }
#endif
  return loaded;
}

}  // namespace app
