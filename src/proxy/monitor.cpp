#include "proxy/monitor.h"

#include <algorithm>
#include <optional>

#include "kit/log.h"
#include "proxy/clash.h"
#include "proxy/connection.h"
#include "proxy/log_target.h"

namespace proxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 1s;
constexpr std::uint64_t kSlowEvery = 5;  // node polls, and service status checks in TUN mode

// Runs with the control lock so it never interleaves with a connect or disconnect, and only
// when the connection it watched is still the current one.
asio::awaitable<void> handle_core_loss(ProxyHandle h, std::uint64_t generation, const MonitorHooks& hooks) {
  VLOG_ERROR(kLogTarget, "core exited unexpectedly");
  auto guard = co_await h->control_lock->lock();
  if (connection_generation(*h->connection) != generation) co_return;
  co_await hooks.teardown();
  set_connection_phase(*h->connection, ConnectionPhase::error, "内核意外退出，请查看日志");
  if (h->refresh_tray) h->refresh_tray();
}

}  // namespace

std::uint64_t traffic_speed(std::uint64_t previous, std::uint64_t current, std::chrono::nanoseconds elapsed) {
  double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.2);
  if (current < previous) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(current - previous) / secs);
}

asio::awaitable<void> monitor_connection(ProxyHandle h, std::uint64_t generation, MonitorHooks hooks) {
  auto& cell = *h->connection;
  auto [client, tun] = cell.with([](const ConnectionState& s) { return std::pair{ClashClient{s.api_secret, s.api_port}, s.tun_active}; });
  struct Sample {
    Totals totals;
    kit::SteadyTime at;
  };
  std::optional<Sample> previous;
  for (std::uint64_t tick = 0;; ++tick) {
    co_await h->clock->sleep_for(kTick);
    if (connection_generation(cell) != generation) co_return;

    if (!tun || tick % kSlowEvery == 0) {
      if (!co_await hooks.core_alive(tun)) {
        co_await handle_core_loss(h, generation, hooks);
        co_return;
      }
    }

    if (auto totals = co_await connection_totals(client)) {
      auto now = h->clock->now();
      if (previous) {
        auto elapsed = now - previous->at;
        auto up = traffic_speed(previous->totals.up, totals->up, elapsed);
        auto down = traffic_speed(previous->totals.down, totals->down, elapsed);
        cell.with([&](ConnectionState& s) {
          if (s.generation != generation) return;  // a teardown came in while we asked
          s.up_speed = up;
          s.down_speed = down;
          s.up_total = totals->up;
          s.down_total = totals->down;
        });
      }
      previous = Sample{*totals, now};
    }

    if (tick % kSlowEvery == 0) {
      if (auto info = co_await fetch_proxies(client)) {
        cell.with([&](ConnectionState& s) {
          if (s.generation != generation) return;
          s.node = info->node;
          s.auto_now = info->auto_now;
          s.nodes = info->nodes;
        });
      }
    }
  }
}

}  // namespace proxy
