// What the backend client needs from the rest of the application, passed in rather than read
// from global state: the runtime, the version for the User-Agent, the local proxy port while a
// connection is up, and the current account.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/account.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace backend {

namespace asio = boost::asio;

// Each backend request's time limit.
inline constexpr std::chrono::milliseconds kRequestTimeout{25000};

struct BackendContext {
  kit::Runtime* runtime = nullptr;
  std::string app_version;
  // The mixed port of the running connection while its phase is "connected", else none. Read
  // once at the start of a call: a connection that comes or goes during it changes nothing.
  std::function<std::optional<std::uint16_t>()> connected_port;
  // account_snapshot of the application state.
  std::function<std::optional<Account>()> account;
  std::chrono::milliseconds timeout = kRequestTimeout;
  // The time recorded as a fetched profile's `last_sync`; none: the system clock.
  kit::Clock* clock = nullptr;
};

// One way to the backend: direct, or through the local proxy on the connection's mixed port.
struct Route {
  std::optional<std::uint16_t> proxy_port;  // none: direct

  static Route direct() { return {}; }
  static Route local_proxy(std::uint16_t port) { return Route{port}; }
  bool is_direct() const { return !proxy_port; }
  // "http://127.0.0.1:{port}" for the proxy route.
  std::optional<std::string> proxy() const {
    if (!proxy_port) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(*proxy_port);
  }
};

// [direct] or, while connected, [direct, local proxy].
inline std::vector<Route> routes_now(const BackendContext& ctx) {
  std::vector<Route> routes{Route::direct()};
  if (ctx.connected_port)
    if (auto port = ctx.connected_port()) routes.push_back(Route::local_proxy(*port));
  return routes;
}

}  // namespace backend
