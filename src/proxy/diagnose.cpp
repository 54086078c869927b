#include "proxy/diagnose.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "net/http.h"
#include "kit/json.h"
#include "proxy/deadline.h"

namespace proxy {

namespace asio = boost::asio;
using J = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto kHttpLimit = 15s;
constexpr std::uint32_t kNodeTimeoutMs = 5000;
constexpr const char* kDnsHint = "DNS 没有响应；断开重连，或点「立即同步」";

struct Recorder {
  std::vector<CheckItem> items;
  void add(std::string group, std::string label, CheckLevel level, std::string detail, std::string hint = "") {
    items.push_back({std::move(group), std::move(label), level, std::move(detail), std::move(hint)});
  }
};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "、" : "") + parts[i];
  return out;
}

std::string proxy_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

void profile_lines(Recorder& r, const std::optional<backend::ProfileMeta>& meta, std::int64_t now) {
  if (!meta) {
    r.add("基础", "配置", CheckLevel::fail, "还没有导入激活码", "在首页粘贴管理员给你的激活码");
    return;
  }
  const std::string reason = meta->blocked_reason.value_or("");
  if (reason == "expired") {
    r.add("基础", "账号", CheckLevel::fail, "线路还没开通或已到期", "在 设置 → 账户 里开通线路");
  } else if (reason == "disabled") {
    r.add("基础", "账号", CheckLevel::fail, "账号已被停用", "联系管理员");
  } else if (reason == "no_nodes") {
    r.add("基础", "账号", CheckLevel::fail, "当前账号没有可用线路", "联系管理员把线路加入你所在的分组");
  } else {
    r.add("基础", "账号", CheckLevel::ok,
          fmt::format("{}，{} 条线路，{}", meta->name, meta->node_count, sync_age_text(meta->last_sync, now)));
  }
}

// The state read once per run, in short locked steps.
struct Live {
  std::uint16_t mixed_port = 0;
  ClashClient api;
  bool tun = false;
  bool sysproxy = false;
  std::optional<std::string> core_version;
};

Live read_live(const ConnectionCell& cell) {
  Live l;
  cell.with([&](const ConnectionState& s) {
    l.mixed_port = s.mixed_port;
    l.api = ClashClient{s.api_secret, s.api_port};
    l.tun = s.tun_active;
    l.sysproxy = s.sysproxy;
  });
  l.core_version = cell.with([](const ConnectionState& s) { return s.core_version; });
  return l;
}

std::string whoami_url(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint + "/v1/whoami";
}

// Runs on the blocking pool; a look-up that outlives the limit is left to finish alone.
asio::awaitable<kit::Result<std::vector<std::string>>> resolve_task(kit::Runtime& rt, Resolver resolve, std::string host) {
  auto job = [resolve = std::move(resolve), host = std::move(host)] { return resolve(host); };
  auto r = co_await rt.blocking(std::move(job));
  co_return r;
}

bool is_v6(const std::string& address) { return address.find(':') != std::string::npos; }

}  // namespace

kit::Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "443", &hints, &res);
  if (rc != 0) return kit::fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string sync_age_text(std::optional<std::uint64_t> last_sync, std::int64_t now) {
  if (!last_sync) return "尚未同步";
  const std::uint64_t n = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  const std::uint64_t age = n > *last_sync ? n - *last_sync : 0;
  if (age < 3600) return fmt::format("{} 分钟前同步", age / 60);
  return fmt::format("{} 小时前同步", age / 3600);
}

const CheckItem* find_check_item(const std::vector<CheckItem>& items, std::string_view group, std::string_view label) {
  auto it = std::find_if(items.begin(), items.end(), [&](const CheckItem& i) { return i.group == group && i.label == label; });
  return it == items.end() ? nullptr : &*it;
}

std::pair<CheckLevel, std::string> verdict(const std::vector<CheckItem>& items, std::size_t total, std::size_t available) {
  std::size_t fails = 0, warns = 0;
  for (const auto& i : items) {
    if (i.level == CheckLevel::fail) ++fails;
    if (i.level == CheckLevel::warn) ++warns;
  }
  const CheckLevel overall = fails > 0 ? CheckLevel::fail : warns > 0 ? CheckLevel::warn : CheckLevel::ok;
  auto at = [&](std::string_view g, std::string_view l, CheckLevel level) {
    const CheckItem* i = find_check_item(items, g, l);
    return i && i->level == level;
  };
  if (total > 0 && available == 0) {
    if (at("连通", "国内网站", CheckLevel::ok))
      return {overall, "所有线路都连不上，但你的网络是正常的 —— 多半是线路在上游被封了。这不是你能修的，请联系管理员换线路。"};
    return {overall, "所有线路都连不上，国内网站也打不开 —— 先检查本机的 Wi-Fi 或移动数据。"};
  }
  if (at("分流", "规则命中", CheckLevel::fail))
    return {overall, "线路本身能用，但有些该走代理的网站走了直连，它们会打不开。点「立即同步」拉最新规则。"};
  if (available > 0 && at("连通", "境外网站", CheckLevel::fail))
    return {overall, "线路测速正常，但实际访问境外网站失败 —— 可能被限速或被目标站点拦截，换一条线路试试。"};
  if (total > available)
    return {overall, fmt::format("{} 条线路里有 {} 条连不上，自动选择已经避开，可以正常使用。", total, total - available)};
  if (overall == CheckLevel::fail) return {overall, fmt::format("有 {} 项问题会影响使用", fails)};
  if (overall == CheckLevel::warn) return {overall, fmt::format("基本可用，有 {} 项需要留意", warns)};
  return {overall, "一切正常，可以放心使用"};
}

J serialize_nodes(const std::vector<NodeInfo>& nodes) {
  J out = J::array();
  for (const auto& n : nodes) {
    J o = J::object();
    o["name"] = n.name;
    o["delay"] = n.delay ? J(*n.delay) : J(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

J diagnose_report_json(const DiagnoseReport& r) {
  J items = J::array();
  for (const auto& i : r.items) {
    J o = J::object();
    o["group"] = i.group;
    o["label"] = i.label;
    o["level"] = std::string(check_level_name(i.level));
    o["detail"] = i.detail;
    o["hint"] = i.hint;
    items.push_back(std::move(o));
  }
  J routes = J::array();
  for (const auto& c : r.routes) {
    J o = J::object();
    o["host"] = c.host;
    o["expect"] = c.expect;
    o["actual"] = c.actual;
    o["rule"] = c.rule;
    o["ok"] = c.ok;
    routes.push_back(std::move(o));
  }
  J out = J::object();
  out["overall"] = std::string(check_level_name(r.overall));
  out["summary"] = r.summary;
  out["items"] = std::move(items);
  out["nodes"] = serialize_nodes(r.nodes);
  out["routes"] = std::move(routes);
  out["duration_ms"] = r.duration_ms;
  return out;
}

asio::awaitable<kit::Result<ViaReply>> get_via_proxy(kit::Runtime& rt, std::string url, std::string app_version,
                                                     std::optional<std::uint16_t> proxy_port) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = {{"User-Agent", fmt::format("Virelo/{} (diagnose)", app_version)}};
  if (proxy_port) req.proxy = proxy_url(*proxy_port);
  req.timeout = kHttpLimit;
  const auto start = std::chrono::steady_clock::now();
  auto reply = co_await net::http_send(rt, std::move(req));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!reply) co_return kit::fail(reply.error());
  co_return ViaReply{reply->status, static_cast<std::uint64_t>(ms)};
}

namespace {

// One function per check below. Each adds its lines to the recorder; the coroutines take
// references to run_checks' locals, which outlive them because each is awaited at once.

void check_core_and_takeover(Recorder& r, const Live& live) {
  r.add("基础", "内核", CheckLevel::ok, fmt::format("sing-box {} 运行中", live.core_version.value_or("?")));
  if (live.tun) {
    r.add("基础", "流量接管", CheckLevel::ok, "TUN 模式，全部应用的流量都经过本客户端");
  } else if (live.sysproxy) {
    r.add("基础", "流量接管", CheckLevel::ok, fmt::format("系统代理 127.0.0.1:{}", live.mixed_port),
          "只覆盖遵循系统代理的程序；命令行工具可能需要 TUN 模式");
  } else {
    r.add("基础", "流量接管", CheckLevel::warn, "既没有系统代理也没有 TUN", "在设置里检查，或断开后重连");
  }
}

asio::awaitable<void> check_foreign_site(Recorder& r, kit::Runtime& rt, const DiagnoseTargets& targets,
                                         const Live& live, const std::string& version) {
  std::string url = targets.foreign_url;
  std::optional<std::uint16_t> via = live.mixed_port;
  auto got = co_await get_via_proxy(rt, std::move(url), version, via);
  if (!got) {
    r.add("连通", "境外网站", CheckLevel::fail, got.error().message(), "线路不通：到「线路」里测速，或联系管理员");
  } else if (got->status == 200 || got->status == 204) {
    r.add("连通", "境外网站", CheckLevel::ok, fmt::format("经代理访问正常，{} ms", got->ms));
  } else {
    r.add("连通", "境外网站", CheckLevel::warn, fmt::format("返回了 HTTP {}", got->status),
          "线路可能被目标站点限制，换一条线路试试");
  }
}

asio::awaitable<void> check_domestic_site(Recorder& r, kit::Runtime& rt, const DiagnoseTargets& targets,
                                          const std::string& version) {
  std::string url = targets.domestic_url;
  std::optional<std::uint16_t> direct;
  auto got = co_await get_via_proxy(rt, std::move(url), version, direct);
  if (!got) {
    r.add("连通", "国内网站", CheckLevel::warn, got.error().message(), "本机网络可能有问题，或国内站点被你的网络限制");
  } else if (got->status < 400) {
    r.add("连通", "国内网站", CheckLevel::ok, fmt::format("直连正常，{} ms", got->ms));
  } else {
    r.add("连通", "国内网站", CheckLevel::warn, fmt::format("返回了 HTTP {}", got->status));
  }
}

// The address the backend sees, asked through the tunnel.
asio::awaitable<void> check_exit_ip(Recorder& r, kit::Runtime& rt, const backend::ProfileMeta& meta, const Live& live,
                                    const std::string& version) {
  // No account token and no device header: the backend only tells the address it sees.
  net::HttpRequest req;
  req.method = "GET";
  req.url = whoami_url(meta.endpoints.front());
  req.headers = {{"User-Agent", fmt::format("Virelo/{} (diagnose)", version)}};
  req.proxy = proxy_url(live.mixed_port);
  req.timeout = kHttpLimit;
  auto got = co_await net::http_send(rt, std::move(req));
  if (!got) {
    r.add("连通", "出口 IP", CheckLevel::warn, got.error().message(), "控制面暂时不可达，不影响已连接的线路");
    co_return;
  }
  if (got->status != 200) {
    r.add("连通", "出口 IP", CheckLevel::warn, fmt::format("控制面返回 HTTP {}", got->status));
    co_return;
  }
  auto body = kit::parse_json(got->body, kit::JsonLimits{.max_depth = 64, .reject_duplicate_keys = false});
  std::string ip = "?";
  bool via_proxy = false;
  if (body && body->is_object()) {
    if (auto it = body->find("ip"); it != body->end() && it->is_string()) ip = it->get<std::string>();
    if (auto it = body->find("via_proxy"); it != body->end() && it->is_boolean()) via_proxy = it->get<bool>();
  }
  if (via_proxy) {
    r.add("连通", "出口 IP", CheckLevel::ok, fmt::format("{}（服务器出口，隧道已生效）", ip));
  } else {
    r.add("连通", "出口 IP", CheckLevel::warn, fmt::format("{}（不是服务器的出口）", ip),
          "访问控制面的流量没走隧道；若你本机另有代理，可能是它接管了");
  }
}

// How many nodes there are and answer.
struct NodeCount {
  std::size_t total = 0;
  std::size_t available = 0;
};

// Measures every node, fills the report's node list and adds the availability and selection lines.
asio::awaitable<NodeCount> check_nodes(Recorder& r, DiagnoseReport& report, const DiagnoseTargets& targets,
                                       const Live& live) {
  NodeCount count;
  std::string delay_url = targets.delay_url;
  auto delays = co_await group_delay_test(live.api, kNodeTimeoutMs, std::move(delay_url));
  if (!delays) {
    r.add("线路", "测速", CheckLevel::warn, delays.error().message(), "内核 API 没响应，稍后重试");
    co_return count;
  }
  auto info = co_await fetch_proxies(live.api);
  ProxiesInfo group = info ? std::move(*info) : ProxiesInfo{};
  std::optional<std::uint64_t> fastest;
  for (const auto& n : group.nodes) {
    NodeInfo measured{n.name, std::nullopt};
    if (auto it = delays->find(n.name); it != delays->end()) {
      measured.delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->second, UINT32_MAX));
      ++count.available;
      fastest = fastest ? std::min(*fastest, it->second) : it->second;
    }
    report.nodes.push_back(std::move(measured));
  }
  count.total = report.nodes.size();
  std::string detail = fmt::format("{}/{} 条可用{}", count.available, count.total,
                                   count.available > 0 ? fmt::format("，最快 {} ms", *fastest) : std::string());
  if (count.available == 0) {
    r.add("线路", "可用性", CheckLevel::fail, std::move(detail), "所有线路都连不上，联系管理员");
  } else if (count.available < count.total) {
    r.add("线路", "可用性", CheckLevel::warn, std::move(detail), "部分线路不可用，自动选择会避开它们");
  } else {
    r.add("线路", "可用性", CheckLevel::ok, std::move(detail));
  }
  if (group.node == "AUTO") {
    r.add("线路", "当前选择", CheckLevel::ok,
          group.auto_now ? fmt::format("自动选择 · {}", *group.auto_now) : std::string("测速中"));
  } else {
    r.add("线路", "当前选择", CheckLevel::ok, fmt::format("手动指定 {}", group.node.value_or("")),
          "手动指定后不会自动切换到更快的线路");
  }
  co_return count;
}

asio::awaitable<void> check_routes(Recorder& r, DiagnoseReport& report, const DiagnoseTargets& targets,
                                   const Live& live, kit::Clock& clock) {
  std::vector<RouteSample> samples = targets.samples;
  auto routed = co_await check_routing(live.api, live.mixed_port, std::move(samples), clock);
  report.routes = std::move(routed.first);
  r.items.push_back(std::move(routed.second));
}

asio::awaitable<void> check_dns_host(Recorder& r, kit::Runtime& rt, const DiagnoseEnv& env, const std::string& host) {
  Resolver resolve = env.resolve ? env.resolve : Resolver(system_resolve);
  auto task = resolve_task(rt, std::move(resolve), host);
  auto looked = co_await within(std::move(task), env.dns_limit);
  if (!looked) {
    r.add("DNS", host, CheckLevel::fail, "解析超时", kDnsHint);
  } else if (!*looked) {
    r.add("DNS", host, CheckLevel::fail, fmt::format("解析失败：{}", looked->error().message()), kDnsHint);
  } else if ((*looked)->empty()) {
    r.add("DNS", host, CheckLevel::fail, "没有返回任何地址", kDnsHint);
  } else {
    std::vector<std::string> v4, v6;
    for (const auto& a : **looked) (is_v6(a) ? v6 : v4).push_back(a);
    if (!v6.empty()) {
      r.add("DNS", host, CheckLevel::warn, fmt::format("返回了 IPv6：{}", join(v6)),
            "出口节点只有 IPv4，浏览器可能先试 IPv6 并超时；请管理员把分流策略的 dns.strategy 设为 ipv4_only");
    } else {
      r.add("DNS", host, CheckLevel::ok, join(v4));
    }
  }
}

}  // namespace

asio::awaitable<DiagnoseReport> run_checks(ProxyHandle h, DiagnoseEnv env) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&start] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const std::string version = h->app_version;
  kit::Runtime& rt = *h->runtime;
  DiagnoseReport report;
  Recorder r;

  // 基础
  const auto meta = env.profile_meta ? env.profile_meta() : std::nullopt;
  profile_lines(r, meta, h->clock->unix_now());
  if (connection_phase(*h->connection) != ConnectionPhase::connected) {
    r.add("基础", "连接", CheckLevel::fail, "当前未连接", "回到首页点一下大按钮");
    report.overall = CheckLevel::fail;
    report.summary = "未连接，后面的检查都跳过了";
    report.items = std::move(r.items);
    report.duration_ms = elapsed_ms();
    co_return report;
  }
  const Live live = read_live(*h->connection);
  check_core_and_takeover(r, live);

  // 连通
  co_await check_foreign_site(r, rt, env.targets, live, version);
  co_await check_domestic_site(r, rt, env.targets, version);
  if (meta && !meta->endpoints.empty()) co_await check_exit_ip(r, rt, *meta, live, version);

  // 线路, 分流, DNS
  const NodeCount nodes = co_await check_nodes(r, report, env.targets, live);
  co_await check_routes(r, report, env.targets, live, *h->clock);
  for (const auto& host : env.targets.dns_hosts) co_await check_dns_host(r, rt, env, host);

  auto [overall, summary] = verdict(r.items, nodes.total, nodes.available);
  report.overall = overall;
  report.summary = std::move(summary);
  report.items = std::move(r.items);
  report.duration_ms = elapsed_ms();
  co_return report;
}

asio::awaitable<kit::Result<DiagnoseReport>> run_diagnostics(ProxyHandle h, DiagnoseEnv env) {
  const auto limit = env.limit;
  auto checks = run_checks(h, std::move(env));
  auto done = co_await within(std::move(checks), limit);
  if (!done) co_return kit::fail("体检超时，请稍后重试");
  co_return std::move(*done);
}

}  // namespace proxy
