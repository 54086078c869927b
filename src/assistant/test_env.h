// The assistant on its own for tests: an AssistantEnv over a private data folder, settings and
// a synced profile held in memory, every emitted event recorded, a small runtime, and the
// assistant's own command rows called directly. The service link and the backend refuse until
// a test hands them something to talk to.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assistant/assistant.h"
#include "assistant/keep_awake.h"
#include "assistant/process.h"
#include "command/command.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/runtime.h"
#include "kit/testing/testing.h"

namespace assistant::testing {

// The assistant's records as the settings would hold them, changed under one lock.
struct MemorySettings {
  std::mutex mu;
  AssistantConfig assistant;
  ComputerConfig computer;
  int writes = 0;  // successful changes
};

class TestEnv {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  TestEnv() : TestEnv(std::filesystem::path("/tmp")) {}
  // The data folder in a fresh folder under `parent`.
  explicit TestEnv(const std::filesystem::path& parent)
      : dir("virelo", parent), settings(std::make_shared<MemorySettings>()), runtime(2, 2) {
    auto e = std::make_shared<AssistantEnv>();
    e->runtime = &runtime;
    e->clock = &kit::real_clock();
    e->app_version = "1.1.1";
    e->data_dir = dir.path();
    e->agent = make_assistant_state();
    e->tasks = make_keep_awake();
    auto s = settings;
    e->assistant_config = [s] {
      std::lock_guard lock(s->mu);
      return s->assistant;
    };
    e->computer_config = [s] {
      std::lock_guard lock(s->mu);
      return s->computer;
    };
    e->update_config = [s](const std::function<kit::Status(AssistantConfig&, ComputerConfig&)>& change) -> kit::Status {
      std::lock_guard lock(s->mu);
      AssistantConfig a = s->assistant;
      ComputerConfig c = s->computer;
      if (auto changed = change(a, c); !changed) return changed;
      s->assistant = std::move(a);
      s->computer = std::move(c);
      ++s->writes;
      return {};
    };
    e->profile = [this]() -> std::optional<kit::Json> {
      std::lock_guard lock(mu_);
      return profile_;
    };
    e->component_file = [data = dir.path()](std::string_view name) -> std::optional<std::filesystem::path> {
      auto p = data / "engine" / std::string(name);
      if (std::filesystem::exists(p)) return p;
      return std::nullopt;
    };
    e->backend_call = [this](std::string path, std::optional<std::string> body) {
      return call_backend(backend, std::move(path), std::move(body));
    };
    e->service.installed = [this] { return service_installed; };
    e->service.schedule_wake = [this](std::optional<std::int64_t> at, bool at_exit) -> kit::Status {
      std::lock_guard lock(mu_);
      wake_requests.push_back({at, at_exit});
      if (wake_refusal) return kit::fail(*wake_refusal);
      return {};
    };
    e->service.ensure_service = [this] { return ensure(ensure_service); };
    e->emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), std::move(payload)});
    };
    env = e;
    for (auto& row : assistant_command_rows(env)) rows_.emplace(row.name, std::move(row));
  }
  // The agent's readers emit into this fixture: they must be done before it goes.
  ~TestEnv() {
    (void)stop_assistant(*env);
    env->agent->wait_readers(std::chrono::seconds{10});
    runtime.shutdown();
  }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::filesystem::path& data_dir() const { return dir.path(); }
  AssistantState& agent() { return *env->agent; }
  KeepAwake& tasks() { return *env->tasks; }

  void set_profile(std::optional<kit::Json> profile) {
    std::lock_guard lock(mu_);
    profile_ = std::move(profile);
  }
  AssistantConfig assistant_config() const { return env->assistant_config(); }
  ComputerConfig computer_config() const { return env->computer_config(); }
  void change_settings(const std::function<void(AssistantConfig&, ComputerConfig&)>& change) {
    (void)env->update_config([&](AssistantConfig& a, ComputerConfig& c) -> kit::Status {
      change(a, c);
      return {};
    });
  }

  // Starts one of the assistant's commands as the dispatcher would: a sync body on a thread of
  // its own, an async one on the runtime. The future holds its answer.
  std::future<app::CommandResult> start_call(const std::string& name, kit::Json args = kit::Json::object(),
                                             std::string window = "main") {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    auto row = rows_.find(name);
    if (row == rows_.end()) {
      promise->set_value(std::unexpected(std::string("<not found>")));
      return future;
    }
    app::CommandArgs call_args(name, std::move(args), std::move(window));
    if (row->second.runs == app::Runs::sync) {
      std::thread([body = row->second.sync, call_args, promise] { promise->set_value(body(call_args)); }).detach();
    } else {
      runtime.spawn(run_async(row->second.async, std::move(call_args), promise));
    }
    return future;
  }
  // Runs one of the assistant's commands and waits, bounded, for its answer.
  app::CommandResult call(const std::string& name, kit::Json args = kit::Json::object(), std::string window = "main") {
    auto future = start_call(name, std::move(args), std::move(window));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("<no answer>"));
    return future.get();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The payloads of one event, in order.
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == event) out.push_back(e.payload);
    return out;
  }

  struct WakeRequest {
    std::optional<std::int64_t> at;
    bool at_exit = false;
  };

  kit::testing::TempDir dir;
  std::shared_ptr<MemorySettings> settings;
  kit::Runtime runtime;
  std::shared_ptr<AssistantEnv> env;
  // The backend's request; none answers "no backend".
  BackendCall backend;
  // Proxy control's service as the wake-ups see it.
  bool service_installed = false;
  std::optional<kit::Error> wake_refusal;
  std::vector<WakeRequest> wake_requests;
  std::function<kit::Status()> ensure_service = [] { return kit::Status{}; };

 private:
  static kit::asio::awaitable<void> run_async(app::AsyncBody body, app::CommandArgs args,
                                              std::shared_ptr<std::promise<app::CommandResult>> promise) {
    auto result = co_await body(std::move(args));
    promise->set_value(std::move(result));
  }
  static kit::asio::awaitable<kit::Result<kit::Json>> call_backend(BackendCall backend, std::string path,
                                                                  std::optional<std::string> body) {
    if (!backend) co_return kit::fail("no backend");
    auto pending = backend(std::move(path), std::move(body));
    auto answer = co_await std::move(pending);
    co_return answer;
  }
  static kit::asio::awaitable<kit::Status> ensure(std::function<kit::Status()> fn) { co_return fn(); }

  std::mutex mu_;
  std::optional<kit::Json> profile_;
  std::vector<Event> events_;
  std::map<std::string, app::CommandRow> rows_;
};

}  // namespace assistant::testing
