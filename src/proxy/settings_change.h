// What a settings change means for a live connection: a new mode is switched on the running
// core at once, a TUN switch moves the connection between the application and the service by
// reconnecting. Saving the settings and the launch-at-login change come first and belong to
// the settings command itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kit/error.h"
#include "proxy/control.h"

namespace proxy {

// Called after the new settings were saved. While connected: a changed mode goes to the core
// (its failure is returned at once, and the TUN step is skipped); a changed `tun` disconnects
// and connects again with the saved settings, and a failure of that connect is only logged
// (the phase then shows "error"). When not connected nothing happens: the next connect reads
// the settings anyway. Takes no lock itself; disconnect and connect take the control lock.
boost::asio::awaitable<kit::Status> carry_settings_to_connection(ProxyHandle h, ProxySettings old, ProxySettings now);

// The mode from the front end or the tray: stored through env.store_mode and, while
// connected, switched on the running core. When the core refuses it, the stored mode goes back
// to the one the core still runs and the core's error is returned.
boost::asio::awaitable<kit::Status> apply_mode(ProxyHandle h, ProxyMode mode);

}  // namespace proxy
