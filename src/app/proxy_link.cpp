// The operations of proxy control that the application core calls, on proxy control's own
// environment built once from the application state.
#include "app/proxy_link.h"

#include "app/app_commands.h"
#include "app/log.h"
#include "app/state.h"
#include "app/tray.h"
#include "backend/http.h"
#include "backend/profile.h"
#include "backend/system_info.h"
#include "ipc/service_dir.h"
#include "kit/log.h"
#include "proxy/clash.h"
#include "proxy/node_commands.h"
#include "proxy/service_client.h"
#include "proxy/service_hooks.h"
#include "proxy/settings_change.h"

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
  backend::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", user_agent}};
  req.proxy = via;
  req.timeout = limit;
  auto reply = backend::http_send_blocking(req);
  if (!reply) return kit::fail(reply.error());
  return proxy::FetchReply{reply->status, std::move(reply->body)};
}

}  // namespace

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
    env->settings = [state] {
      Settings s = settings_snapshot(*state);
      return proxy::ProxySettings{s.mixed_port, s.tun,
                                  s.mode == ProxyMode::global ? proxy::ProxyMode::global : proxy::ProxyMode::rule};
    };
    env->profile = [state]() -> std::optional<proxy::ProfileView> {
      auto p = state->profile.snapshot();
      if (!p) return std::nullopt;
      return proxy::ProfileView{p->meta.blocked_reason, p->json};
    };
    env->blocked_message = [](const std::string& reason) { return backend::blocked_reason_message(reason); };
    env->refresh_tray = [handle] { refresh_tray(*handle); };
    env->app_version = app.info.version;
    env->user_agent = backend::user_agent(app.info.version);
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
  AppState& state = *app.state;
  ProxyMode old = ProxyMode::rule;
  std::uint64_t mine = 0;  // this call's save among the mode writes
  auto save = [&state, mode, &old, &mine] {
    return update_settings(state, [&](Settings& s) -> kit::Status {
      old = s.mode;
      s.mode = mode;
      mine = ++state.mode_writes;
      return {};
    });
  };
  if (auto saved = co_await app.runtime.blocking(std::move(save)); !saved) co_return saved;
  auto api = proxy::require_connected(app.state->conn);
  if (!api) co_return kit::Status{};  // takes effect at the next connect
  auto switched = co_await proxy::set_core_mode(*api, mode == ProxyMode::global);
  if (switched) co_return kit::Status{};
  // The core did not take it: the setting goes back to what the core still runs, unless a
  // newer mode was saved meanwhile (its own switch decides what the core runs).
  auto restore = [&state, old, mine] {
    return update_settings(state, [&](Settings& s) -> kit::Status {
      if (state.mode_writes == mine) s.mode = old;
      return {};
    });
  };
  if (auto restored = co_await app.runtime.blocking(std::move(restore)); !restored) co_return restored;
  co_return switched;
}

bool service_installed() { return proxy::service_installed(); }

kit::asio::awaitable<kit::Status> carry_settings_to_connection(AppHandle& app, const Settings& old, const Settings& now) {
  auto view = [](const Settings& s) {
    return proxy::ProxySettings{s.mixed_port, s.tun, s.mode == ProxyMode::global ? proxy::ProxyMode::global : proxy::ProxyMode::rule};
  };
  proxy::ProxySettings before = view(old);
  proxy::ProxySettings after = view(now);
  proxy::ProxyHandle h = proxy_handle(app);
  auto carried = co_await proxy::carry_settings_to_connection(std::move(h), before, after);
  co_return carried;
}

std::vector<std::string> core_log_tail(std::size_t n) { return proxy::core_log_tail(ipc::service_dir(), n); }

// `connect` and `disconnect`, and the tray's toggle, rebuild the tray at every phase change
// through the environment's refresh_tray.
kit::asio::awaitable<CommandResult> cmd_connect(AppHandle& app, CommandArgs) {
  auto st = co_await connect_proxy(app);
  if (!st) co_return reject(st.error());
  co_return reply_null();
}

kit::asio::awaitable<CommandResult> cmd_disconnect(AppHandle& app, CommandArgs) {
  co_await disconnect_proxy(app);
  co_return reply_null();
}

kit::asio::awaitable<CommandResult> cmd_set_mode(AppHandle& app, CommandArgs args) {
  auto mode = args.record<ProxyMode>("mode", proxy_mode_from_value);
  if (!mode) co_return reject(mode.error());
  auto st = co_await apply_mode(app, *mode);
  if (!st) co_return reject(st.error());
  co_return reply_null();
}

kit::asio::awaitable<CommandResult> cmd_select_node(AppHandle& app, CommandArgs args) {
  auto name = args.text("name");
  if (!name) co_return reject(name.error());
  auto handle = proxy_handle(app);
  std::string node = std::move(*name);
  auto st = co_await proxy::select_node(std::move(handle), std::move(node));
  if (!st) co_return reject(st.error());
  co_return reply_null();
}

kit::asio::awaitable<CommandResult> cmd_test_latency(AppHandle& app, CommandArgs) {
  auto handle = proxy_handle(app);
  auto delays = co_await proxy::test_latency(std::move(handle));
  if (!delays) co_return reject(delays.error());
  kit::Json out = kit::Json::object();
  for (const auto& [node, ms] : *delays) out[node] = ms;
  co_return reply(out);
}

}  // namespace app
