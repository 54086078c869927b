// The diagnosis and the reachability probes of a live connection through the real stand-in
// core: every outside address points at loopback servers, the routing samples are example
// names that the core under test refuses without a look-up (holding them, listed, with the
// route they would have taken), and the name look-ups go through a resolver of the test.
#include "proxy/diagnose.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include "backend/testing/loopback.h"
#include "proxy/testing/two_nodes.h"
#include "proxy/reach.h"

namespace proxy {
namespace {

using backend::testing::CannedReply;
using backend::testing::CountingListener;
using backend::testing::http_response;
using backend::testing::LoopbackServer;
using backend::testing::RawRequest;
using backend::testing::RefusingPort;
using kit::Json;
using namespace std::chrono_literals;
using testing::ProxyHarness;

std::vector<RouteSample> example_samples() {
  return {{"api.ai.example", "proxy"},     {"chat.ai.example", "proxy"},      {"www.search.example", "proxy"},
          {"static.search.example", "proxy"}, {"code.example", "proxy"},         {"www.search.example.cn", "direct"},
          {"mirrors.example.cn", "direct"}, {"ads.example.net", "reject"}};
}

std::string items_text(const DiagnoseReport& r) {
  std::string out;
  for (const auto& i : r.items)
    out += fmt::format("{}/{} {}: {} | {}\n", i.group, i.label, check_level_name(i.level), i.detail, i.hint);
  return out;
}

class Diagnosis : public ::testing::Test {
 protected:
  void SetUp() override { h_.settings.mixed_port = testing::own_mixed_port(); }

  void connect_with_node(std::uint16_t node_port) {
    Json controls = {{"delay_url", origin_.url("/generate_204")}, {"refused_hold_ms", 3000}};
    h_.set_fragment(testing::two_node_fragment(node_port, node_port, controls));
    // One node only: drop node-b from the groups.
    auto& f = h_.profile->json["singbox"];
    f["outbounds"][0]["outbounds"] = Json::array({"AUTO", "node-a"});
    f["outbounds"][1]["outbounds"] = Json::array({"node-a"});
    f["outbounds"].erase(3);
    auto st = h_.connect();
    ASSERT_TRUE(st) << st.error().chain();
  }

  DiagnoseEnv env() {
    DiagnoseEnv e;
    backend::ProfileMeta meta;
    meta.name = "Team A";
    meta.node_count = 1;
    meta.last_sync = static_cast<std::uint64_t>(kit::unix_now() - 120);
    meta.endpoints = {whoami_.url("/") + "/"};
    e.profile_meta = [meta] { return meta; };
    e.targets.foreign_url = origin_.url("/generate_204");
    e.targets.domestic_url = origin_.url("/favicon.ico");
    e.targets.delay_url = origin_.url("/generate_204");
    e.targets.dns_hosts = {"one.example", "two.example", "three.example", "four.example"};
    e.targets.samples = example_samples();
    e.resolve = [](const std::string& host) -> kit::Result<std::vector<std::string>> {
      if (host == "two.example") return std::vector<std::string>{"10.0.0.2", "10.0.0.3"};
      return std::vector<std::string>{"10.0.0.1"};
    };
    return e;
  }

  DiagnoseReport diagnose(DiagnoseEnv e) {
    auto r = testing::run_to_completion(h_.runtime(), run_diagnostics(h_.handle(), std::move(e)));
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : DiagnoseReport{};
  }

  kit::testing::TempDir upstream_dir_;
  coretest::Tinyproxy tinyproxy_{upstream_dir_};
  coretest::Origin origin_;
  LoopbackServer whoami_{[](const RawRequest& r) {
    if (r.target != "/v1/whoami") return CannedReply{http_response(404, "Not Found")};
    return CannedReply{http_response(200, "OK", {{"Content-Type", "application/json"}},
                                     R"({"ip":"203.0.113.7","via_proxy":true})")};
  }};
  ProxyHarness h_;
};

TEST_F(Diagnosis, AHealthyConnection) {
  connect_with_node(tinyproxy_.port());
  auto r = diagnose(env());
  const std::string all = items_text(r);
  EXPECT_EQ(r.overall, CheckLevel::ok) << all;
  EXPECT_EQ(r.summary, "一切正常，可以放心使用") << all;

  std::vector<std::string> labels;
  for (const auto& i : r.items) labels.push_back(i.group + "/" + i.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"基础/账号", "基础/内核", "基础/流量接管", "连通/境外网站", "连通/国内网站",
                                              "连通/出口 IP", "线路/可用性", "线路/当前选择", "分流/规则命中",
                                              "DNS/one.example", "DNS/two.example", "DNS/three.example",
                                              "DNS/four.example"}))
      << all;
  EXPECT_EQ(r.items[0].detail, "Team A，1 条线路，2 分钟前同步");
  EXPECT_EQ(r.items[1].detail, "sing-box 1.12.0 运行中");
  EXPECT_EQ(r.items[2].detail, fmt::format("系统代理 127.0.0.1:{}", h_.state().mixed_port));
  EXPECT_TRUE(r.items[3].detail.starts_with("经代理访问正常，")) << all;
  EXPECT_TRUE(r.items[4].detail.starts_with("直连正常，")) << all;
  EXPECT_EQ(r.items[5].detail, "203.0.113.7（服务器出口，隧道已生效）");
  EXPECT_TRUE(r.items[6].detail.starts_with("1/1 条可用，最快 ")) << all;
  EXPECT_EQ(r.items[7].detail, "手动指定 node-a");
  EXPECT_EQ(r.items[8].detail, "8 个样本全部符合预期") << all;
  EXPECT_EQ(r.items[10].detail, "10.0.0.2、10.0.0.3");

  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].name, "node-a");
  EXPECT_TRUE(r.nodes[0].delay.has_value());
  ASSERT_EQ(r.routes.size(), 8u);
  EXPECT_EQ(r.routes[0].actual, "走代理");
  EXPECT_NE(r.routes[0].rule, "");
  EXPECT_EQ(r.routes[5].actual, "直连");
  EXPECT_EQ(r.routes[7].actual, "被拦截");

  // The foreign test went through the line and the node; whoami carried no credentials.
  EXPECT_NE(tinyproxy_.log().find(fmt::format("CONNECT 127.0.0.1:{}", origin_.port())), std::string::npos);
  auto asked = whoami_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("User-Agent"), "Virelo/1.1.1 (diagnose)");
  EXPECT_EQ(asked[0].header("Authorization"), "");
  EXPECT_EQ(asked[0].header("X-Device-Id"), "");
  EXPECT_NE(tinyproxy_.log().find(fmt::format("CONNECT 127.0.0.1:{}", whoami_.port())), std::string::npos)
      << "whoami goes through the tunnel";

  auto j = diagnose_report_json(r);
  EXPECT_EQ(j["overall"], "ok");
  EXPECT_EQ(j["routes"][0].size(), 5u);
}

TEST_F(Diagnosis, ADeadNode) {
  RefusingPort dead;
  connect_with_node(dead.port());
  auto r = diagnose(env());
  const std::string all = items_text(r);
  EXPECT_EQ(r.overall, CheckLevel::fail) << all;
  EXPECT_EQ(r.summary,
            "所有线路都连不上，但你的网络是正常的 —— 多半是线路在上游被封了。这不是你能修的，请联系管理员换线路。")
      << all;
  const CheckItem* avail = find_check_item(r.items, "线路", "可用性");
  ASSERT_TRUE(avail) << all;
  EXPECT_EQ(avail->level, CheckLevel::fail);
  EXPECT_EQ(avail->detail, "0/1 条可用");
  EXPECT_EQ(avail->hint, "所有线路都连不上，联系管理员");
  const CheckItem* foreign = find_check_item(r.items, "连通", "境外网站");
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->level, CheckLevel::ok) << all;
  const CheckItem* domestic = find_check_item(r.items, "连通", "国内网站");
  ASSERT_TRUE(domestic);
  EXPECT_EQ(domestic->level, CheckLevel::ok) << all;
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_FALSE(r.nodes[0].delay.has_value());
  EXPECT_EQ(diagnose_report_json(r)["nodes"][0]["delay"], nullptr);
}

TEST_F(Diagnosis, NameLookUpsThatFailTimeOutOrAnswerIPv6) {
  connect_with_node(tinyproxy_.port());
  DiagnoseEnv e = env();
  e.targets.dns_hosts = {"fails.example", "slow.example", "empty.example", "localhost"};
  e.dns_limit = 300ms;
  auto fallback = e.resolve;
  e.resolve = [](const std::string& host) -> kit::Result<std::vector<std::string>> {
    if (host == "fails.example") return kit::fail("Name or service not known");
    if (host == "slow.example") {
      std::this_thread::sleep_for(1500ms);  // outlives its limit and is abandoned
      return std::vector<std::string>{"10.0.0.9"};
    }
    if (host == "empty.example") return std::vector<std::string>{};
    return system_resolve(host);  // the system's resolver: /etc/hosts, no network
  };
  auto r = diagnose(std::move(e));
  const std::string all = items_text(r);
  const std::string hint = "DNS 没有响应；断开重连，或点「立即同步」";
  EXPECT_EQ(*find_check_item(r.items, "DNS", "fails.example"),
            (CheckItem{"DNS", "fails.example", CheckLevel::fail, "解析失败：Name or service not known", hint}));
  EXPECT_EQ(*find_check_item(r.items, "DNS", "slow.example"),
            (CheckItem{"DNS", "slow.example", CheckLevel::fail, "解析超时", hint}));
  EXPECT_EQ(*find_check_item(r.items, "DNS", "empty.example"),
            (CheckItem{"DNS", "empty.example", CheckLevel::fail, "没有返回任何地址", hint}));
  auto local = system_resolve("localhost");
  ASSERT_TRUE(local);
  const CheckItem* lh = find_check_item(r.items, "DNS", "localhost");
  ASSERT_TRUE(lh);
  const bool has_v6 = std::any_of(local->begin(), local->end(), [](const std::string& a) { return a.find(':') != std::string::npos; });
  if (has_v6) {
    EXPECT_EQ(lh->level, CheckLevel::warn);
    EXPECT_TRUE(lh->detail.starts_with("返回了 IPv6：")) << lh->detail;
    EXPECT_EQ(lh->detail.find("127.0.0.1"), std::string::npos) << "only the IPv6 addresses are listed";
  } else {
    EXPECT_EQ(lh->level, CheckLevel::ok);
  }
  EXPECT_EQ(r.summary, "有 3 项问题会影响使用") << all;
}

TEST_F(Diagnosis, WhoamiAndStatusVariants) {
  connect_with_node(tinyproxy_.port());
  struct Case {
    std::string reply;
    CheckLevel level;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {http_response(200, "OK", {}, "not json"), CheckLevel::warn, "?（不是服务器的出口）"},
      {http_response(200, "OK", {}, R"({"ip":"198.51.100.1","via_proxy":false})"), CheckLevel::warn,
       "198.51.100.1（不是服务器的出口）"},
      {http_response(503, "Busy"), CheckLevel::warn, "控制面返回 HTTP 503"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const RawRequest&) { return CannedReply{c.reply}; });
    DiagnoseEnv e = env();
    backend::ProfileMeta meta;
    meta.endpoints = {server.url("")};
    e.profile_meta = [meta] { return meta; };
    auto r = diagnose(std::move(e));
    const CheckItem* ip = find_check_item(r.items, "连通", "出口 IP");
    ASSERT_TRUE(ip) << items_text(r);
    EXPECT_EQ(ip->level, c.level) << c.reply;
    EXPECT_EQ(ip->detail, c.detail) << c.reply;
  }
}

// The foreign test takes only 200 and 204; the domestic one anything below 400.
TEST_F(Diagnosis, StatusRulesOfTheTwoReachTests) {
  connect_with_node(tinyproxy_.port());
  LoopbackServer server([](const RawRequest& r) {
    const int status = std::stoi(r.target.substr(2));
    return CannedReply{http_response(status, "X")};  // a 301 without a place to go
  });
  struct Case {
    int foreign, domestic;
    CheckItem foreign_item, domestic_item;
  };
  const std::vector<Case> cases = {
      {301, 404,
       {"连通", "境外网站", CheckLevel::warn, "返回了 HTTP 301", "线路可能被目标站点限制，换一条线路试试"},
       {"连通", "国内网站", CheckLevel::warn, "返回了 HTTP 404", ""}},
      {404, 301,
       {"连通", "境外网站", CheckLevel::warn, "返回了 HTTP 404", "线路可能被目标站点限制，换一条线路试试"},
       {"连通", "国内网站", CheckLevel::ok, "", ""}},
  };
  for (const auto& c : cases) {
    DiagnoseEnv e = env();
    e.targets.foreign_url = server.url("/f" + std::to_string(c.foreign));
    e.targets.domestic_url = server.url("/d" + std::to_string(c.domestic));
    auto r = diagnose(std::move(e));
    EXPECT_EQ(*find_check_item(r.items, "连通", "境外网站"), c.foreign_item);
    const CheckItem* d = find_check_item(r.items, "连通", "国内网站");
    EXPECT_EQ(d->level, c.domestic_item.level);
    if (c.domestic_item.level == CheckLevel::ok) EXPECT_TRUE(d->detail.starts_with("直连正常，")) << d->detail;
    else EXPECT_EQ(*d, c.domestic_item);
  }
}

TEST_F(Diagnosis, ARunOverItsLimitIsRejected) {
  connect_with_node(tinyproxy_.port());
  CountingListener silent;  // accepts through the line, never answers
  DiagnoseEnv e = env();
  e.targets.foreign_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/generate_204";
  e.limit = 1s;
  auto started = std::chrono::steady_clock::now();
  auto r = testing::run_to_completion(h_.runtime(), run_diagnostics(h_.handle(), std::move(e)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "体检超时，请稍后重试");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 14s) << "rejected at the limit, not after the request's own";
}

TEST_F(Diagnosis, ProbesGoThroughTheLineWhileConnected) {
  connect_with_node(tinyproxy_.port());
  auto r = testing::run_to_completion(h_.runtime(), probe_reach(h_.handle(), {{"a", origin_.url("/generate_204")},
                                                                     {"b", origin_.url("/favicon.ico")}}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->via, "line");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_TRUE(r->items[0].ok && r->items[1].ok);
  EXPECT_NE(tinyproxy_.log().find(fmt::format("CONNECT 127.0.0.1:{}", origin_.port())), std::string::npos)
      << "through the profile's node";
}

}  // namespace
}  // namespace proxy
