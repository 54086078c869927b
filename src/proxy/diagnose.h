// The connection diagnosis ("体检"): profile and account, the live connection and how traffic
// is taken over, sites abroad and at home, the exit address the backend sees, every node's
// delay, the routing of sample domains and a few name look-ups, each as one CheckItem, and a
// rule-based verdict over them. It reads the connection state, the profile and the core, and
// changes nothing; it takes no lock but the state mutex for single reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "kit/error.h"
#include "proxy/clash.h"
#include "proxy/proxy.h"
#include "proxy/routing_check.h"
#include "proxy/rulesets.h"

namespace proxy {

// Every outside address the diagnosis uses.
struct DiagnoseTargets {
  std::string foreign_url = std::string(kDelayTestUrl);  // answers 204; the core's node test uses it too
  std::string domestic_url = "https://www.baidu.com/favicon.ico";
  std::string delay_url = std::string(kDelayTestUrl);
  // A foreign .ai site, a global search site, an AI model API host, a domestic search site.
  std::vector<std::string> dns_hosts = {"claude.ai", "www.google.com", "api.openai.com", "www.baidu.com"};
  std::vector<RouteSample> samples = route_samples();
};

// The addresses of "{host}:443", in the resolver's order, as text without port.
using Resolver = std::function<kit::Result<std::vector<std::string>>(const std::string& host)>;
// The operating system's resolver (getaddrinfo).
kit::Result<std::vector<std::string>> system_resolve(const std::string& host);

struct DiagnoseEnv {
  std::function<std::optional<backend::ProfileMeta>()> profile_meta;
  DiagnoseTargets targets;
  Resolver resolve = system_resolve;
  std::chrono::milliseconds dns_limit = std::chrono::seconds{6};  // per host; a late look-up is abandoned
  std::chrono::milliseconds limit = std::chrono::seconds{120};    // the whole run
};

struct DiagnoseReport {
  CheckLevel overall = CheckLevel::ok;
  std::string summary;
  std::vector<CheckItem> items;
  std::vector<NodeInfo> nodes;
  std::vector<RouteCheck> routes;
  std::uint64_t duration_ms = 0;
};

// {"overall", "summary", "items", "nodes", "routes", "duration_ms"}; the front end gets it as
// compact JSON.
nlohmann::ordered_json diagnose_report_json(const DiagnoseReport& report);
// [{"name", "delay" (number or null)}...]: the value of a "nodes" member.
nlohmann::ordered_json serialize_nodes(const std::vector<NodeInfo>& nodes);

// "{n} 分钟前同步", "{n} 小时前同步" or "尚未同步".
std::string sync_age_text(std::optional<std::uint64_t> last_sync, std::int64_t now);
const CheckItem* find_check_item(const std::vector<CheckItem>& items, std::string_view group, std::string_view label);
// `overall` and `summary` from the items and the node counts of the line check (0 and 0 when
// it did not get that far).
std::pair<CheckLevel, std::string> verdict(const std::vector<CheckItem>& items, std::size_t total, std::size_t available);

struct ViaReply {
  std::uint16_t status = 0;
  std::uint64_t ms = 0;  // from just before sending to the end of the body
};
// One GET with "User-Agent: Virelo/{version} (diagnose)" through 127.0.0.1:{port} when a port is
// given (else direct), 15 s.
boost::asio::awaitable<kit::Result<ViaReply>> get_via_proxy(kit::Runtime& rt, std::string url, std::string app_version,
                                                           std::optional<std::uint16_t> proxy_port);

// Every check in turn; never fails.
boost::asio::awaitable<DiagnoseReport> run_checks(ProxyHandle h, DiagnoseEnv env);
// The command `run_diagnostics`: run_checks under env.limit, else "体检超时，请稍后重试".
boost::asio::awaitable<kit::Result<DiagnoseReport>> run_diagnostics(ProxyHandle h, DiagnoseEnv env);

}  // namespace proxy
