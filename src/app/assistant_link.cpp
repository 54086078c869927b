/*
 * Builds the environment through which the assistant workspace reaches the rest of the
 * application. Settings and profile closures read the state at each call, so later changes are
 * seen without building a new environment. Backend and service requests likewise fetch their
 * handles when called, and run as coroutines. The closures hold plain pointers to the state,
 * handle and shell and own none of them, so the environment must not be used after these are gone.
 */
#include "app/assistant_link.h"

#include "app/backend_link.h"
#include "app/proxy_link.h"
#include "app/state.h"
#include "backend/backend.h"
#include "proxy/proxy.h"

namespace app {

namespace {

// The backend's request with every argument a named local: g++ 12 destroys temporaries inside
// a co_await expression twice.
kit::asio::awaitable<kit::Result<kit::Json>> backend_request(AppHandle* app, std::string path,
                                                            std::optional<std::string> body) {
  // Looked up per request, which keeps make_assistant_env from building the backend itself. The
  // context is copied, and path and body are by-value parameters, so all of them live in this
  // coroutine's frame while the call is suspended.
  backend::BackendContext ctx = backend_handle(*app)->ctx;
  auto pending = backend::api_call(std::move(ctx), std::move(path), std::move(body), false);
  auto answer = co_await std::move(pending);
  co_return answer;
}

// Adapts proxy control's function of the same name to one that needs only the application. The
// application is used before the suspension only; after that the handle and channel belong to the
// inner call.
kit::asio::awaitable<kit::Status> ensure_service(AppHandle* app) {
  proxy::ProxyHandle handle = proxy_handle(*app);
  proxy::ServiceChannel channel = proxy::service_channel();
  auto ensuring = proxy::ensure_service(std::move(handle), std::move(channel));
  auto ensured = co_await std::move(ensuring);
  co_return ensured;
}

}  // namespace

std::shared_ptr<const assistant::AssistantEnv> make_assistant_env(AppHandle& app) {
  auto env = std::make_shared<assistant::AssistantEnv>();
  env->runtime = &app.runtime;
  env->clock = &app.clock;
  env->app_version = app.info.version;
  env->data_dir = app.state->data_dir;
  env->agent = app.assistant;
  env->tasks = app.keep_awake;
  // The state, like the shell and the handle, lives until the process ends.
  AppState* state = app.state.get();
  AppHandle* handle = &app;
  env->assistant_config = [state] { return settings_snapshot(*state).assistant; };
  env->computer_config = [state] { return settings_snapshot(*state).computer; };
  // One callback edits both records inside a single update_settings call, so the assistant and
  // computer settings change together. The status it returns goes back through update_settings.
  env->update_config = [state](const std::function<kit::Status(assistant::AssistantConfig&, assistant::ComputerConfig&)>& change) {
    return update_settings(*state, [&](Settings& s) { return change(s.assistant, s.computer); });
  };
  // With no stored profile the answer is nullopt, which callers can tell from a profile whose JSON
  // is empty.
  env->profile = [state]() -> std::optional<kit::Json> {
    auto cached = backend::profile_snapshot(state->profile);
    if (!cached) return std::nullopt;
    return std::move(cached->json);
  };
  // The directory is copied into the closure, so this one does not depend on the state pointer.
  env->component_file = [data_dir = state->data_dir](std::string_view name) {
    return backend::engine_file_path(data_dir, name);
  };
  env->backend_call = [handle](std::string path, std::optional<std::string> body) {
    return backend_request(handle, std::move(path), std::move(body));
  };
  // The channel's own check is a callable that may be unset; unset counts as not installed.
  env->service.installed = [] {
    proxy::ServiceChannel channel = proxy::service_channel();
    return channel.installed && channel.installed();
  };
  env->service.schedule_wake = [](std::optional<std::int64_t> at, bool at_exit) -> kit::Status {
    proxy::ServiceChannel channel = proxy::service_channel();
    // A request made while the application exits gets its own time limit in place of the ordinary
    // one.
    auto limit = at_exit ? proxy::kExitWakeCancelLimit : proxy::kServiceRequestLimit;
    auto sent = channel.request(ipc::Request::schedule_wake(at), limit);
    if (!sent) return kit::fail(std::move(sent.error()));
    return {};
  };
  env->service.ensure_service = [handle] { return ensure_service(handle); };
  ShellPort* shell = &app.shell;
  env->emit = [shell](std::string_view event, std::string payload_json) { shell->emit(event, std::move(payload_json)); };
  return env;
}

}  // namespace app
