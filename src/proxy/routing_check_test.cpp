// The routing sample check: reading the core's connection records, comparing them with the
// samples, the report line, and the whole check against a core whose API does not answer.
#include "proxy/routing_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kit/runtime.h"
#include "kit/testing/testing.h"
#include "proxy/deadline.h"

namespace proxy {
namespace {

using kit::Json;
using namespace std::chrono_literals;

TEST(RoutingCheck, ParsesOnlyRecordsWithAHost) {
  EXPECT_FALSE(parse_conn_record(Json::array()));
  EXPECT_FALSE(parse_conn_record(Json{{"metadata", "x"}}));
  EXPECT_FALSE(parse_conn_record(Json{{"metadata", {{"host", 5}}}}));
  auto full = parse_conn_record(Json::parse(
      R"j({"metadata":{"host":"a.example"},"rule":"domain=a.example => route(PROXY)","chains":["node-a",7,"PROXY"]})j"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->host, "a.example");
  EXPECT_EQ(full->rule, "domain=a.example => route(PROXY)");
  EXPECT_EQ(full->last_chain, "PROXY");
  auto bare = parse_conn_record(Json::parse(R"({"metadata":{"host":"b.example"},"rule":3,"chains":"direct"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rule, "");
  EXPECT_EQ(bare->last_chain, "");
}

TEST(RoutingCheck, KindLabels) {
  EXPECT_EQ(route_kind_label("proxy"), "走代理");
  EXPECT_EQ(route_kind_label("direct"), "直连");
  EXPECT_EQ(route_kind_label("reject"), "被拦截");
  EXPECT_EQ(route_kind_label("unknown"), "未知");
  EXPECT_EQ(route_kind_label(""), "未知");
}

ConnRecord rec(std::string host, std::string chain, std::string rule = "r") { return {host, rule, chain}; }

TEST(RoutingCheck, TheDefaultSamplesAreEightInTheirKinds) {
  auto samples = route_samples();
  ASSERT_EQ(samples.size(), 8u);
  std::vector<std::string> kinds;
  for (const auto& s : samples) kinds.push_back(s.expect);
  EXPECT_EQ(kinds, (std::vector<std::string>{"proxy", "proxy", "proxy", "proxy", "proxy", "direct", "direct", "reject"}));
}

TEST(RoutingCheck, ReportLines) {
  const auto samples = route_samples();
  auto host = [&](int i) { return samples[static_cast<std::size_t>(i)].host; };
  // Every sample where it belongs: the first matching record counts, later ones do not.
  std::vector<ConnRecord> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(rec(host(i), "PROXY"));
  expected.push_back(rec(host(5), "direct"));
  expected.push_back(rec(host(6), "direct"));
  expected.push_back(rec(host(0), "direct"));

  struct Case {
    std::string name;
    std::vector<ConnRecord> records;
    CheckLevel level;
    std::string detail;
    std::string hint;
  };
  std::vector<Case> cases;
  cases.push_back({"all as expected", expected, CheckLevel::ok, "8 个样本全部符合预期", ""});
  cases.push_back({"nothing read", {}, CheckLevel::warn, "没能读到内核的分流判定", "稍等几秒再试一次"});
  {
    auto r = expected;
    r[5].last_chain = "PROXY";
    r[6].last_chain = "node-a";
    cases.push_back({"direct samples through the proxy", r, CheckLevel::warn, "2 个样本与默认策略不同",
                     "如果管理员自定义过分流规则，这是正常的"});
  }
  {
    auto r = expected;
    r[0].last_chain = "direct";
    r[2].last_chain = "direct";
    r.pop_back();
    cases.push_back({"proxy samples gone direct", r, CheckLevel::fail,
                     "2 个本该走代理的域名走了直连：" + host(0) + "、" + host(2),
                     "这些站点会打不开；点「立即同步」拉取最新规则，仍然如此就联系管理员"});
  }
  {
    auto r = expected;
    r.push_back(rec(host(7), "REJECT"));  // the ad host listed: it went somewhere
    cases.push_back({"ad host not blocked", r, CheckLevel::warn, "1 个样本与默认策略不同",
                     "如果管理员自定义过分流规则，这是正常的"});
  }
  for (const auto& c : cases) {
    auto checks = match_routes(samples, c.records);
    ASSERT_EQ(checks.size(), 8u) << c.name;
    CheckItem item = routing_item(checks);
    EXPECT_EQ(item.group, "分流");
    EXPECT_EQ(item.label, "规则命中");
    EXPECT_EQ(item.level, c.level) << c.name;
    EXPECT_EQ(item.detail, c.detail) << c.name;
    EXPECT_EQ(item.hint, c.hint) << c.name;
  }
}

TEST(RoutingCheck, ARecordWithoutChainsIsUnknownAndNeverMatches) {
  const auto samples = route_samples();
  auto checks = match_routes(samples, {rec(samples[0].host, ""), rec(samples[5].host, "direct", "")});
  EXPECT_EQ(checks[0], (RouteCheck{samples[0].host, "走代理", "未知", "r", false}));
  EXPECT_EQ(checks[5], (RouteCheck{samples[5].host, "直连", "直连", "", true}));
  EXPECT_EQ(checks[7], (RouteCheck{samples[7].host, "被拦截", "被拦截", "", true}));
}

TEST(RoutingCheck, WithoutAnAnsweringCoreEverySampleReadsBlocked) {
  kit::Runtime rt(2, 2);
  // Port 1 on loopback: nothing listens, so both the tunnels and the API are refused.
  auto task = check_routing(ClashClient{"s", 1}, 1, route_samples(), kit::real_clock());
  auto [checks, item] = kit::testing::run_to_completion(rt, std::move(task));
  ASSERT_EQ(checks.size(), 8u);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].actual, "被拦截");
    EXPECT_EQ(checks[i].rule, "");
    EXPECT_EQ(checks[i].ok, i == 7);
  }
  EXPECT_EQ(item.level, CheckLevel::warn);
  EXPECT_EQ(item.detail, "没能读到内核的分流判定");
  rt.shutdown();
}

// Accepts, reads what comes, never answers, and counts connections that the peer closed.
class SilentListener {
 public:
  SilentListener()
      : listener_(
            [this](int c) {
              char buf[512];
              while (!stop_) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 20) <= 0) continue;
                if (::read(c, buf, sizeof buf) <= 0) {
                  ++closed_;
                  break;
                }
              }
              ::close(c);
            },
            kit::testing::LoopbackListener::Serving::concurrently) {}
  ~SilentListener() { stop_ = true; }
  std::uint16_t port() const { return listener_.port(); }
  int accepted() const { return listener_.accepted(); }
  int closed() const { return closed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  kit::testing::LoopbackListener listener_;  // last: its threads use the members above
};


// Dropped by a time limit while it waits for the core's connection list, the check closes
// every tunnel it held at once rather than after its own 5 s limit.
TEST(RoutingCheck, ADroppedCheckClosesItsTunnels) {
  kit::Runtime rt(2, 2);
  SilentListener mixed, api;
  auto task = check_routing(ClashClient{"s", api.port()}, mixed.port(), route_samples(), kit::real_clock());
  auto limited = within(std::move(task), 1500ms);
  auto r = kit::testing::run_to_completion(rt, std::move(limited));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(mixed.accepted(), 8);
  EXPECT_EQ(api.accepted(), 1) << "the limit came while the list was awaited";
  EXPECT_TRUE(kit::testing::poll_until([&] { return mixed.closed() == 8 && api.closed() == 1; }, 2000ms))
      << mixed.closed() << " of 8 tunnels closed";
  rt.shutdown();
}

}  // namespace
}  // namespace proxy
