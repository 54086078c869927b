// Profiles and helpers shared by the integration tests of mode, node, latency, diagnosis and
// re-attach: a fragment with a live and a dead node, and a look at the running core's API.
#pragma once

#include <cstdint>
#include <string>

#include "kit/json.h"
#include "proxy/testing/harness.h"
#include "test_support.h"  // the core's: Origin, Tinyproxy, api

namespace proxy::testing {

// "PROXY" (selector over AUTO, node-a, node-b; node-a by default) and "AUTO" (urltest over
// both); node-a is an HTTP proxy at live_port, node-b one at dead_port. Routing: the sample
// hosts of the diagnosis tests under example names (".example.cn" direct, "ads.example.net"
// rejected, everything else through PROXY), and the two modes.
kit::Json two_node_fragment(std::uint16_t live_port, std::uint16_t dead_port, const kit::Json& controls);

// What the core behind the connection says: GET path on its API.
kit::Json core_get(const ConnectionState& s, const std::string& path);

}  // namespace proxy::testing
