#include "proxy/node_commands.h"

#include "kit/json.h"
#include "proxy/clash.h"
#include "proxy/connection.h"

namespace proxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<kit::Status> select_node(ProxyHandle h, std::string name) {
  auto api = require_connected(*h->connection);
  if (!api) co_return kit::fail(api.error());
  kit::Json body = kit::Json::object();
  body["name"] = name;
  std::string text = kit::compact_json(body);
  std::string path = "/proxies/" + encode_path_segment("PROXY");
  auto put = co_await clash_request(5s, *api, std::string("PUT"), std::move(path), std::move(text));
  if (!put) co_return kit::fail(put.error());
  h->connection->with([&](ConnectionState& s) { s.node = name; });
  if (auto info = co_await fetch_proxies(*api)) {
    h->connection->with([&](ConnectionState& s) {
      s.node = info->node;
      s.auto_now = info->auto_now;
      s.nodes = info->nodes;
    });
  }
  co_return kit::Status{};
}

asio::awaitable<kit::Result<std::map<std::string, std::uint64_t>>> test_latency(ProxyHandle h) {
  auto api = require_connected(*h->connection);
  if (!api) co_return kit::fail(api.error());
  std::string url = h->delay_test_url.empty() ? std::string(kDelayTestUrl) : h->delay_test_url;
  auto delays = co_await group_delay_test(*api, 5000, std::move(url));
  if (!delays) co_return kit::fail(delays.error());
  h->connection->with([&](ConnectionState& s) {
    for (auto& n : s.nodes) {
      auto it = delays->find(n.name);
      if (it == delays->end()) n.delay.reset();
      else n.delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->second, UINT32_MAX));
    }
  });
  co_return *delays;
}

}  // namespace proxy
