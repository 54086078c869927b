// Records proxy control keeps to itself: the core API address and the TUN session record.
// The records others read are in proxy.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/proxy.h"

namespace proxy {

// The address of a running core's API on 127.0.0.1.
struct ClashClient {
  std::string secret;
  std::uint16_t port = 0;
};

// session.json of a TUN connection: what a restarted application needs to re-attach.
struct Session {
  std::uint16_t api_port = 0;
  std::string api_secret;
  std::uint16_t mixed_port = 0;
};

}  // namespace proxy
