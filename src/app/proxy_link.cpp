// The operations of proxy control that the application core calls, on proxy control's own
// environment built once from the application state.
#include "app/proxy_link.h"

#include "app/log.h"
#include "app/state.h"
#include "app/tray.h"
#include "net/http.h"
#include "backend/backend.h"
#include "kit/system_info.h"
#include "ipc/service_dir.h"
#include "kit/log.h"
#include "proxy/proxy.h"

namespace app {

namespace {

// The application's log ring as proxy control feeds and reads it.
class RingLines final : public proxy::LogLines {
 public:
  explicit RingLines(std::shared_ptr<LogRing> ring) : ring_(std::move(ring)) {}
  void push(std::string line) override { push_log_line(*ring_, std::move(line)); }
  std::vector<std::string> last(std::size_t n) const override {
    auto all = ring_->lines();
    if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
    return all;
  }

 private:
  std::shared_ptr<LogRing> ring_;
};

// Rule-set downloads through the backend client's transport (https, or loopback http).
kit::Result<proxy::FetchReply> fetch_rule_set(const std::string& url, const std::string& user_agent,
                                              const std::optional<std::string>& via, std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", user_agent}};
  req.proxy = via;
  req.timeout = limit;
  auto reply = net::http_send_blocking(req);
  if (!reply) return kit::fail(reply.error());
  return proxy::FetchReply{reply->status, std::move(reply->body)};
}

}  // namespace

proxy::ProxySettings proxy_settings(const Settings& s) { return proxy::ProxySettings{s.mixed_port, s.tun, s.mode}; }

proxy::ProxyHandle proxy_handle(AppHandle& app) {
  AppState& st = *app.state;
  std::call_once(st.proxy_once, [&] {
    // The environment points into the state (which it never owns: the state holds it) and at
    // the handle, both alive until the process ends.
    AppState* state = &st;
    AppHandle* handle = &app;
    auto env = std::make_shared<proxy::ProxyEnv>();
    env->data_dir = st.data_dir;
    env->runtime = &app.runtime;
    env->clock = &app.clock;
    env->connection = &st.conn;
    env->core_slot = &st.core;
    env->control_lock = &st.control_lock;
    env->log_ring = std::make_shared<RingLines>(st.logs);
    env->settings = [state] { return proxy_settings(settings_snapshot(*state)); };
    env->store_mode = [state](ProxyMode mode) -> kit::Result<proxy::ModeWrite> {
      proxy::ModeWrite write;
      auto saved = update_settings(*state, [&](Settings& s) -> kit::Status {
        write.previous = s.mode;
        s.mode = mode;
        write.serial = ++state->mode_writes;  // under the settings lock, as every mode write
        return {};
      });
      if (!saved) return kit::fail(std::move(saved.error()));
      return write;
    };
    env->restore_mode = [state](proxy::ModeWrite write) {
      return update_settings(*state, [&](Settings& s) -> kit::Status {
        if (state->mode_writes == write.serial) s.mode = write.previous;
        return {};
      });
    };
    env->profile = [state]() -> std::optional<proxy::ProfileView> {
      auto p = state->profile.snapshot();
      if (!p) return std::nullopt;
      return proxy::ProfileView{p->meta.blocked_reason, p->json};
    };
    env->blocked_message = [](const std::string& reason) { return backend::blocked_reason_message(reason); };
    env->refresh_tray = [handle] { refresh_tray(*handle); };
    env->app_version = app.info.version;
    env->user_agent = kit::user_agent(app.info.version);
    env->service = proxy::channel_service_hooks();
    env->fetch = fetch_rule_set;
    st.proxy = std::move(env);
  });
  return st.proxy;
}

kit::asio::awaitable<kit::Status> connect_proxy(AppHandle& app) {
  // Named locals, never temporaries, inside co_await expressions (g++ 12 destroys those twice).
  auto handle = proxy_handle(app);
  auto result = co_await proxy::connect_proxy(std::move(handle));
  co_return result;
}

kit::asio::awaitable<void> disconnect_proxy(AppHandle& app) {
  auto handle = proxy_handle(app);
  co_await proxy::disconnect_proxy(std::move(handle));
}

kit::asio::awaitable<kit::Status> apply_mode(AppHandle& app, ProxyMode mode) {
  auto handle = proxy_handle(app);
  auto applied = co_await proxy::apply_mode(std::move(handle), mode);
  co_return applied;
}

bool service_installed() { return proxy::service_installed(); }

kit::asio::awaitable<kit::Status> carry_settings_to_connection(AppHandle& app, const Settings& old, const Settings& now) {
  proxy::ProxySettings before = proxy_settings(old);
  proxy::ProxySettings after = proxy_settings(now);
  proxy::ProxyHandle h = proxy_handle(app);
  auto carried = co_await proxy::carry_settings_to_connection(std::move(h), before, after);
  co_return carried;
}

std::vector<std::string> core_log_tail(std::size_t n) { return proxy::core_log_tail(ipc::service_dir(), n); }

proxy::CommandEnv proxy_command_env(AppHandle& app) {
  AppState* state = app.state.get();
  proxy::CommandEnv env;
  env.proxy = proxy_handle(app);
  env.turn_tun_off = [state] {
    return update_settings(*state, [](Settings& s) -> kit::Status {
      s.tun = false;
      return {};
    });
  };
  env.profile_meta = [state] { return profile_meta_snapshot(*state); };
  return env;
}

void start_service_status_poll(AppHandle& app) {
  app.runtime.spawn(proxy::poll_service_status(proxy_handle(app), proxy::service_channel()));
}

void start_startup_connect(AppHandle& app, bool auto_connect) {
  app.runtime.spawn(proxy::startup_connect(proxy_handle(app), auto_connect));
}

}  // namespace app
