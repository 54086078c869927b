// The one-second monitor of a live connection: notices a lost core and ends the connection
// with an error, measures speeds and totals from the core's API, keeps the node selection
// and node list fresh. Bound to one generation: it ends at the first tick after that changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "proxy/proxy.h"

namespace proxy {

// What the monitor asks of the connection's owner, so that it never calls back into connect
// and disconnect itself.
struct MonitorHooks {
  // Whether the core still runs (TUN: the service's core).
  std::function<boost::asio::awaitable<bool>(bool tun)> core_alive;
  // Ends the lost connection: system proxy off, core stopped, session record gone. Runs under
  // the control lock; the monitor then sets the phase to "error".
  std::function<boost::asio::awaitable<void>()> teardown;
};

boost::asio::awaitable<void> monitor_connection(ProxyHandle h, std::uint64_t generation, MonitorHooks hooks);

// The hooks of a connection that connect or the re-attach made: core_alive and
// teardown_connection of proxy control (control.cpp).
MonitorHooks monitor_hooks(ProxyHandle h);

// Bytes per second between two totals `elapsed` apart: the divisor is at least 0.2 s, and a
// total that went down (a restarted core) gives 0.
std::uint64_t traffic_speed(std::uint64_t previous, std::uint64_t current, std::chrono::nanoseconds elapsed);

}  // namespace proxy
