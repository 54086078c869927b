#include "proxy/proxy.h"

#include "kit/log.h"
#include "proxy/clash.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/log_target.h"
#include "proxy/rulesets.h"
#include "proxy/types.h"

namespace proxy {

namespace asio = boost::asio;

asio::awaitable<kit::Status> carry_settings_to_connection(ProxyHandle h, ProxySettings old, ProxySettings now) {
  if (now.mode != old.mode) {
    if (auto api = require_connected(*h->connection)) {
      auto switched = co_await set_core_mode(*api, now.mode == ProxyMode::global);
      if (!switched) co_return switched;  // the new mode stays saved for the next connect
    }
  }
  if (now.tun != old.tun && connection_phase(*h->connection) == ConnectionPhase::connected) {
    VLOG_INFO(kLogTarget, "tun setting changed while connected, reconnecting");
    co_await disconnect_proxy(h);
    auto connected = co_await connect_proxy(h);
    if (!connected) VLOG_WARN(kLogTarget, "reconnect after the tun change failed: {}", connected.error().chain());
  }
  co_return kit::Status{};
}

asio::awaitable<kit::Status> apply_mode(ProxyHandle h, ProxyMode mode) {
  // Named callables, never temporaries, inside co_await expressions (g++ 12 destroys those
  // twice).
  std::function<kit::Result<ModeWrite>()> save = [h, mode] { return h->store_mode(mode); };
  auto saved = co_await h->runtime->blocking(std::move(save));
  if (!saved) co_return kit::fail(std::move(saved.error()));
  auto api = require_connected(*h->connection);
  if (!api) co_return kit::Status{};  // takes effect at the next connect
  auto switched = co_await set_core_mode(*api, mode == ProxyMode::global);
  if (switched) co_return kit::Status{};
  // The core did not take it: the setting goes back to what the core still runs, unless a
  // newer mode was saved meanwhile (its own switch decides what the core runs).
  std::function<kit::Status()> restore = [h, write = *saved] { return h->restore_mode(write); };
  if (auto restored = co_await h->runtime->blocking(std::move(restore)); !restored) co_return restored;
  co_return switched;
}

}  // namespace proxy
