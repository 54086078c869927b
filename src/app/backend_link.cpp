/*
 * Connects the backend client to the application by building one shared environment of closures
 * over the state and the application handle. Through it the client reads and updates the
 * connection state, reads the settings and account, stores profiles, and starts or stops the
 * proxy. Storing a profile leads on to the assistant's settings, whose environment in turn reaches
 * the backend through backend_handle. That circle works because the assistant's side looks the
 * handle up only when a request is made.
 */
#include "app/backend_link.h"

#include "app/assistant_link.h"
#include "app/proxy_link.h"
#include "app/state.h"
#include "assistant/assistant.h"
#include "proxy/proxy.h"

namespace app {

namespace {

// The proxy handle is a local of the coroutine, so it stays alive until it is moved into the
// awaited call.
kit::asio::awaitable<void> reconnect(AppHandle& app) {
  auto handle = proxy_handle(app);
  co_await proxy::reconnect_if_connected(std::move(handle));
}

}  // namespace

void configure_assistant_from_profile(AppHandle& app, const backend::CachedProfile& profile, bool force) {
  // The environment is a temporary that lives until this call returns.
  assistant::configure_assistant_from_profile(*make_assistant_env(app), profile.json, force);
}

backend::BackendHandle backend_handle(AppHandle& app) {
  AppState& st = *app.state;
  // Callers racing on first use wait here and then share one environment. It is published only
  // when complete, and nothing in the block may call backend_handle again, since that would
  // re-enter the same once flag.
  std::call_once(st.backend_once, [&] {
    // Pointers into the state and the handle, both alive until the process ends.
    AppState* state = &st;
    AppHandle* handle = &app;
    auto env = std::make_shared<backend::BackendEnv>();
    env->ctx.runtime = &app.runtime;
    env->ctx.app_version = app.info.version;
    env->ctx.clock = &app.clock;
    // Phase and port are read in one access, so the port belongs to the phase that was checked.
    // Any phase other than connected gives no port.
    env->ctx.connected_port = [state]() -> std::optional<std::uint16_t> {
      return state->conn.with([](const proxy::ConnectionState& c) -> std::optional<std::uint16_t> {
        if (c.phase != proxy::ConnectionPhase::connected) return std::nullopt;
        return c.mixed_port;
      });
    };
    env->ctx.account = [state] { return backend::account_snapshot(state->account); };
    env->store = profile_store(st);
    // Set after the store is assigned, because that assignment replaces the whole store, hook
    // included.
    env->store.after_store = [handle](const backend::CachedProfile& p) { configure_assistant_from_profile(*handle, p, false); };
    env->clock = &app.clock;
    env->set_syncing = [state](bool on) { state->conn.with([on](proxy::ConnectionState& c) { c.syncing = on; }); };
    env->retry_after = [state] { return state->conn.with([](const proxy::ConnectionState& c) { return c.retry_after; }); };
    env->set_retry_after = [state](std::uint64_t t) {
      state->conn.with([t](proxy::ConnectionState& c) { c.retry_after = t; });
    };
    env->connected = [state] { return proxy::connection_phase(state->conn) == proxy::ConnectionPhase::connected; };
    env->auto_connect = [state] { return settings_snapshot(*state).auto_connect; };
    // The node list and both selections are emptied in one access, so no reader finds a selection
    // whose list has already gone.
    env->clear_nodes = [state] {
      state->conn.with([](proxy::ConnectionState& c) {
        c.nodes.clear();
        c.node.reset();
        c.auto_now.reset();
      });
    };
    env->disconnect = [handle] { return disconnect_proxy(*handle); };
    env->reconnect_if_connected = [handle] { return reconnect(*handle); };
    env->connect = [handle] { return connect_proxy(*handle); };
    st.backend = std::move(env);
  });
  return st.backend;
}

// The handle is fetched before the task is spawned, so the environment is built on the calling
// thread if this is its first use.
void start_background_sync(AppHandle& app) { app.runtime.spawn(backend::background_sync(backend_handle(app))); }

}  // namespace app
