#include "proxy/routing_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "kit/net.h"
#include "proxy/clash.h"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using kit::Json;
using namespace std::chrono_literals;

namespace {

constexpr auto kTunnelConnectLimit = 8s;
constexpr auto kSettle = 900ms;  // for the core to list the tunnels it opened
constexpr auto kConnectionsLimit = 5s;

// Connects to the mixed port and asks for a tunnel; the answer is never read. True when the
// request went out (the socket then stays open).
asio::awaitable<bool> open_tunnel(tcp::socket& sock, std::uint16_t port, std::string host) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kTunnelConnectLimit);
  auto tok = asio::as_tuple(asio::use_awaitable);
  tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  if (kit::net::open_cloexec(sock, target.protocol())) co_return false;  // close-on-exec before the connect
  auto connect = sock.async_connect(target, tok);
  auto expire = timer.async_wait(tok);
  auto outcome = co_await (std::move(connect) || std::move(expire));
  if (outcome.index() != 0) co_return false;  // the limit passed first
  auto [cec] = std::get<0>(outcome);
  if (cec) co_return false;
  std::string request = fmt::format("CONNECT {0}:443 HTTP/1.1\r\nHost: {0}:443\r\n\r\n", host);
  auto [wec, n] = co_await asio::async_write(sock, asio::buffer(request), tok);
  (void)n;
  co_return !wec;
}

}  // namespace

std::string_view check_level_name(CheckLevel level) {
  switch (level) {
    case CheckLevel::ok: return "ok";
    case CheckLevel::warn: return "warn";
    case CheckLevel::fail: return "fail";
  }
  return "fail";
}

std::vector<RouteSample> route_samples() {
  return {
      {"api.openai.com", "proxy"},
      {"chatgpt.com", "proxy"},
      {"www.google.com", "proxy"},
      {"www.gstatic.com", "proxy"},
      {"github.com", "proxy"},
      {"www.baidu.com", "direct"},
      {"mirrors.tuna.tsinghua.edu.cn", "direct"},
      {"googleads.g.doubleclick.net", "reject"},
  };
}

std::string route_kind_label(std::string_view kind) {
  if (kind == "proxy") return "走代理";
  if (kind == "direct") return "直连";
  if (kind == "reject") return "被拦截";
  return "未知";
}

std::optional<ConnRecord> parse_conn_record(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto meta = v.find("metadata");
  if (meta == v.end() || !meta->is_object()) return std::nullopt;
  auto host = meta->find("host");
  if (host == meta->end() || !host->is_string()) return std::nullopt;
  ConnRecord r;
  r.host = host->get<std::string>();
  if (auto rule = v.find("rule"); rule != v.end() && rule->is_string()) r.rule = rule->get<std::string>();
  if (auto chains = v.find("chains"); chains != v.end() && chains->is_array()) {
    for (const auto& c : *chains)
      if (c.is_string()) r.last_chain = c.get<std::string>();
  }
  return r;
}

std::vector<RouteCheck> match_routes(const std::vector<RouteSample>& samples, const std::vector<ConnRecord>& records) {
  std::vector<RouteCheck> out;
  for (const auto& s : samples) {
    auto it = std::find_if(records.begin(), records.end(), [&](const ConnRecord& r) { return r.host == s.host; });
    std::string kind = "reject";
    std::string rule;
    if (it != records.end()) {
      kind = it->last_chain == "direct" ? "direct" : it->last_chain.empty() ? "unknown" : "proxy";
      rule = it->rule;
    }
    out.push_back({s.host, route_kind_label(s.expect), route_kind_label(kind), rule, kind == s.expect});
  }
  return out;
}

CheckItem routing_item(const std::vector<RouteCheck>& checks) {
  CheckItem item{"分流", "规则命中", CheckLevel::ok, "", ""};
  const bool nothing_read = std::all_of(checks.begin(), checks.end(),
                                        [](const RouteCheck& c) { return c.rule.empty() && c.actual == "被拦截"; });
  if (nothing_read) {
    item.level = CheckLevel::warn;
    item.detail = "没能读到内核的分流判定";
    item.hint = "稍等几秒再试一次";
    return item;
  }
  if (std::all_of(checks.begin(), checks.end(), [](const RouteCheck& c) { return c.ok; })) {
    item.detail = fmt::format("{} 个样本全部符合预期", checks.size());
    return item;
  }
  std::vector<std::string> leaked;
  std::size_t mismatches = 0;
  for (const auto& c : checks) {
    if (c.ok) continue;
    ++mismatches;
    if (c.expect == "走代理" && c.actual == "直连") leaked.push_back(c.host);
  }
  if (!leaked.empty()) {
    std::string hosts;
    for (std::size_t i = 0; i < leaked.size(); ++i) hosts += (i ? "、" : "") + leaked[i];
    item.level = CheckLevel::fail;
    item.detail = fmt::format("{} 个本该走代理的域名走了直连：{}", leaked.size(), hosts);
    item.hint = "这些站点会打不开；点「立即同步」拉取最新规则，仍然如此就联系管理员";
    return item;
  }
  item.level = CheckLevel::warn;
  item.detail = fmt::format("{} 个样本与默认策略不同", mismatches);
  item.hint = "如果管理员自定义过分流规则，这是正常的";
  return item;
}

asio::awaitable<std::pair<std::vector<RouteCheck>, CheckItem>> check_routing(ClashClient api, std::uint16_t mixed_port,
                                                                             std::vector<RouteSample> samples,
                                                                             kit::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // Kept open until the connection list was read; closed with this frame in any case.
  std::vector<std::unique_ptr<tcp::socket>> tunnels;
  for (const auto& s : samples) {
    auto sock = std::make_unique<tcp::socket>(ex);
    std::string host = s.host;
    bool opened = co_await open_tunnel(*sock, mixed_port, std::move(host));
    if (opened) tunnels.push_back(std::move(sock));
  }
  co_await clock.sleep_for(kSettle);

  std::vector<ConnRecord> records;
  std::string method = "GET";
  std::string path = "/connections";
  auto listed = co_await clash_request(kConnectionsLimit, api, std::move(method), std::move(path));
  if (listed && listed->is_object()) {
    auto conns = listed->find("connections");
    if (conns != listed->end() && conns->is_array())
      for (const auto& c : *conns)
        if (auto r = parse_conn_record(c)) records.push_back(std::move(*r));
  }
  auto checks = match_routes(samples, records);
  for (auto& t : tunnels) {
    boost::system::error_code ignored;
    t->close(ignored);
  }
  CheckItem item = routing_item(checks);
  co_return std::pair{std::move(checks), std::move(item)};
}

}  // namespace proxy
