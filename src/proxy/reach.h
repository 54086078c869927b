// Reachability probes: one small GET to each of seven well-known services at once, through
// the local mixed port while connected ("line") and directly otherwise, to tell the front end
// which of them the user can open right now. Any HTTP answer counts; only the answer's head
// is awaited. The probes read the connection state and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "proxy/proxy.h"

namespace proxy {

struct ReachTarget {
  std::string id;   // the front end's key for the service
  std::string url;
};

// The seven probes in report order: the domestic reference first, then six services that
// are commonly unreachable without the proxy.
std::vector<ReachTarget> reach_targets();

struct ReachItem {
  std::string id;
  bool ok = false;
  std::optional<std::uint64_t> ms;      // exactly when ok
  std::optional<std::string> error;     // exactly when not ok: one of the six failure words
};

struct ReachReport {
  std::string via;  // "line" or "direct"
  std::uint64_t at = 0;
  std::vector<ReachItem> items;
};

// {"via", "at", "items": [{"id", "ok", "ms", "error"}...]}, every item with all four keys.
nlohmann::ordered_json reach_report_json(const ReachReport& report);

// What a failed probe reports: the transport's own time-out, or else its whole diagnostic
// text (kind, address and causes) and whether it failed while connecting.
struct ProbeFailure {
  bool timed_out = false;
  bool while_connecting = false;
  std::string text;
};
// "连接超时", "连接被重置", "安全连接失败", "找不到地址", "连不上" or "打不开".
std::string probe_failure_word(const ProbeFailure& failure);

// All targets at once under one client: 6 s per request, 5 s to connect, no redirect
// followed, the given proxy or none (never the system's or the environment's). Results come
// in target order. Blocking; `proxy` is "http://127.0.0.1:{port}" or empty. Error: the
// client's, when it cannot be made.
kit::Result<std::vector<ReachItem>> probe_targets(const std::vector<ReachTarget>& targets, const std::string& proxy,
                                     const std::string& user_agent);

// The command `probe_reach`. Error: "初始化 HTTP 客户端失败：{}" when no client can be made.
boost::asio::awaitable<kit::Result<ReachReport>> probe_reach(ProxyHandle h, std::vector<ReachTarget> targets);

}  // namespace proxy
