/*
 * Builds a proxy profile whose two nodes differ only in tag and port, and fetches JSON from the
 * running core's API.
 */
#include "proxy/testing/two_nodes.h"

namespace proxy::testing {

using kit::Json;

// Rules are tried in order and the first match wins, so in global mode even ads.example.net goes
// through PROXY instead of being rejected. The outbound "direct" is named but not defined here, so
// the profile this joins must supply it.
Json two_node_fragment(std::uint16_t live_port, std::uint16_t dead_port, const Json& controls) {
  return {
      {"outbounds",
       Json::array({
           {{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"AUTO", "node-a", "node-b"}}, {"default", "node-a"}},
           {{"type", "urltest"}, {"tag", "AUTO"}, {"outbounds", {"node-a", "node-b"}}},
           {{"type", "http"}, {"tag", "node-a"}, {"server", "127.0.0.1"}, {"server_port", live_port}},
           {{"type", "http"}, {"tag", "node-b"}, {"server", "127.0.0.1"}, {"server_port", dead_port}},
       })},
      {"route",
       {{"rules", Json::array({{{"clash_mode", "global"}, {"outbound", "PROXY"}},
                               {{"clash_mode", "direct"}, {"outbound", "direct"}},
                               {{"domain_suffix", Json::array({"example.cn"})}, {"outbound", "direct"}},
                               {{"domain", Json::array({"ads.example.net"})}, {"action", "reject"}}})},
        {"final", "PROXY"}}},
      {"virelo_test", controls},
  };
}

Json core_get(const ConnectionState& s, const std::string& path) {
  auto r = coretest::api(s.api_port, "GET", path, s.api_secret);
  if (r.status != 200) return nullptr;
  // A 200 with a malformed body gives a discarded value, for which is_null() is false.
  return Json::parse(r.body, nullptr, false);
}

}  // namespace proxy::testing
