// A complete application handle for tests: a private data directory, the recording shell, a
// small runtime and an in-memory credential store.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/assistant_link.h"
#include "app/dispatcher.h"
#include "app/memory_credentials.h"
#include "assistant/assistant.h"
#include "fake_shell.h"
#include "kit/testing/testing.h"
#include "test_profiles.h"

namespace app::testing {

class TestApp {
 public:
  TestApp() : TestApp(std::filesystem::path("/tmp")) {}
  // The data directory in a fresh folder under `parent`.
  explicit TestApp(const std::filesystem::path& parent)
      : dir("virelo", parent),
        store(std::make_shared<MemoryCredentialStore>()),
        runtime(2, 2),
        handle{load_app_state(dir.path(), std::make_shared<LogRing>(), store, profile_checks()), shell, runtime,
               AppInfo{"Virelo", "1.1.1", "com.virelo.desktop"}} {
    handle.assistant = assistant::make_assistant_state();
    handle.keep_awake = assistant::make_keep_awake();
    if (auto joined = install_commands(handle); !joined) throw std::runtime_error(joined.error().chain());
  }
  ~TestApp() { runtime.shutdown(); }

  AppState& state() { return *handle.state; }
  // The assistant's environment over this application, as the dispatcher's rows get it.
  std::shared_ptr<const assistant::AssistantEnv> assistant_env() { return make_assistant_env(handle); }

  // Dispatches and waits (bounded) for the one answer. Fails the test on a second answer.
  CommandResult call(std::string name, kit::Json args = kit::Json::object(), std::string window = "main") {
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    bool known = dispatch_command(handle, CommandCall{std::move(name), std::move(args), std::move(window),
                                                      [answers, promise](CommandResult r) {
                                                        if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
                                                      }});
    if (!known) return std::unexpected(std::string("<not found>"));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("<no answer>"));
    auto r = future.get();
    if (answers->load() != 1) return std::unexpected(std::string("<answered twice>"));
    return r;
  }

  kit::testing::TempDir dir;
  std::shared_ptr<MemoryCredentialStore> store;
  FakeShell shell;
  kit::Runtime runtime;
  AppHandle handle;
};

}  // namespace app::testing
