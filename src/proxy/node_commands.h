// The node commands of the proxy panel: pick a node of the group "PROXY", and measure the delay
// of every node. Both need a live connection ("尚未连接" otherwise) and hold the state mutex
// only to read the API address and to store what they learned, never across a request.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kit/error.h"
#include "proxy/proxy.h"

namespace proxy {

// PUT /proxies/PROXY {"name": name} (5 s), then the selection and node list refreshed from the
// core (a failed refresh is ignored: the monitor corrects it). The core decides whether the
// name is known; its refusal comes back as its API error.
boost::asio::awaitable<kit::Status> select_node(ProxyHandle h, std::string name);
// The group delay test with a 5000 ms timeout; every node's delay is replaced by the
// measured one (absent when the core left it out). Returns the map.
boost::asio::awaitable<kit::Result<std::map<std::string, std::uint64_t>>> test_latency(ProxyHandle h);

}  // namespace proxy
