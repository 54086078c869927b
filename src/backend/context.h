// The routes a backend request takes: direct, and through the local proxy while connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace backend {

namespace asio = boost::asio;

// One way to the backend: direct, or through the local proxy on the connection's mixed port.
struct Route {
  std::optional<std::uint16_t> proxy_port;  // none: direct

  static Route direct() { return {}; }
  static Route local_proxy(std::uint16_t port) { return Route{port}; }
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
