// Connect and disconnect in system-proxy mode with the real stand-in core as a child, the
// stand-in networksetup under a private root, and tinyproxy as the profile's node.
#include "proxy/proxy.h"

#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fs.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/monitor.h"
#include "proxy/node_commands.h"
#include "proxy/rulesets.h"
#include "proxy/sysproxy.h"
#include "proxy/testing/harness.h"
#include "proxy/types.h"
#include "test_support.h"  // the core's: Origin, Tinyproxy, fetch

namespace proxy {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;
using testing::poll_until;
using testing::HeldPort;
using testing::own_mixed_port;
using testing::ProxyHarness;

void expect_proxy_on(const Json& services, std::uint16_t port) {
  ASSERT_FALSE(services.empty());
  for (const auto& s : services) {
    for (const char* kind : {"web_proxy", "secure_web_proxy", "socks_proxy"}) {
      EXPECT_EQ(s[kind]["enabled"], true) << s["name"] << " " << kind;
      EXPECT_EQ(s[kind]["server"], "127.0.0.1") << s["name"] << " " << kind;
      EXPECT_EQ(s[kind]["port"], port) << s["name"] << " " << kind;
    }
    EXPECT_EQ(s["bypass_domains"],
              Json::array({"127.0.0.1", "localhost", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "*.local"}));
  }
}

void expect_proxy_off(const Json& services) {
  for (const auto& s : services)
    for (const char* kind : {"web_proxy", "secure_web_proxy", "socks_proxy"})
      EXPECT_EQ(s[kind]["enabled"], false) << s["name"] << " " << kind;
}

class SystemProxyConnect : public ::testing::Test {
 protected:
  kit::testing::TempDir upstream_dir_;
  coretest::Tinyproxy tinyproxy_{upstream_dir_};
  coretest::Origin origin_;
};

TEST_F(SystemProxyConnect, ConnectsRoutesThroughTheNodeAndDisconnects) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));

  ASSERT_TRUE(h.connect());
  auto s = h.state();
  EXPECT_EQ(s.phase, ConnectionPhase::connected);
  EXPECT_FALSE(s.error);
  EXPECT_GE(s.mixed_port, h.settings.mixed_port);
  EXPECT_GT(s.api_port, s.mixed_port);
  EXPECT_EQ(s.api_secret.size(), 32u);
  EXPECT_TRUE(s.sysproxy);
  EXPECT_FALSE(s.tun_active);
  EXPECT_TRUE(s.core_version && !s.core_version->empty());
  EXPECT_EQ(s.generation, 1u);  // one mark_connected on a fresh state
  EXPECT_GE(h.tray_refreshes(), 2);
  ASSERT_TRUE(h.core_pid());
  const pid_t core = *h.core_pid();

  // config.json: owner-only, with the ports and secret of this connection.
  struct stat st {};
  ASSERT_EQ(::stat((h.data_dir() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = kit::read_json_file(h.data_dir() / "config.json");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["inbounds"][0]["listen_port"], s.mixed_port);
  EXPECT_EQ((*cfg)["experimental"]["clash_api"]["secret"], s.api_secret);
  EXPECT_EQ(*kit::read_file(sysproxy_marker(h.data_dir())), "1");

  // The monitor's first tick (1 s in) brings the node and the node list.
  ASSERT_TRUE(poll_until([&] { return h.state().node.has_value(); }, 10s));
  s = h.state();
  EXPECT_EQ(s.node, "node-a");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].name, "node-a");

  // A request through the mixed port reaches the origin through the profile's node.
  auto r = coretest::fetch(origin_.url("/through-the-node"), coretest::Via::http_absolute, s.mixed_port);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "origin /through-the-node");
  // The node (tinyproxy) carried it: the core tunnels through it to the origin.
  EXPECT_NE(tinyproxy_.log().find(fmt::format("CONNECT 127.0.0.1:{}", origin_.port())), std::string::npos)
      << tinyproxy_.log();
  // ...and the monitor counts it.
  ASSERT_TRUE(poll_until([&] { return h.state().down_total > 0; }, 10s));

  // Every enabled network service points at the mixed port.
  expect_proxy_on(h.networksetup_services(), s.mixed_port);

  h.disconnect();
  s = h.state();
  EXPECT_EQ(s.phase, ConnectionPhase::idle);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.sysproxy);
  EXPECT_FALSE(h.core_pid());
  EXPECT_NE(::kill(core, 0), 0) << "the core still runs";
  EXPECT_FALSE(fs::exists(sysproxy_marker(h.data_dir())));
  expect_proxy_off(h.networksetup_services());
  EXPECT_TRUE(testing::logged_contains("disconnected"));
  // The core's own output went to the ring with the prefix.
  auto lines = h.ring().last(1000);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[core] "); }));
}

TEST_F(SystemProxyConnect, SecondConnectWhileConnectedChangesNothing) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  ASSERT_TRUE(h.connect());
  auto before = h.state();
  auto pid = h.core_pid();
  ASSERT_TRUE(h.connect());
  EXPECT_EQ(h.state().generation, before.generation);
  EXPECT_EQ(h.core_pid(), pid);
  h.disconnect();
}

TEST_F(SystemProxyConnect, GlobalModeIsSetOnTheCore) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.settings.mode = ProxyMode::global;
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  ASSERT_TRUE(h.connect());
  EXPECT_TRUE(testing::logged_contains("模式 Global（已和内核核对）"));
  coretest::HttpResult cfg = coretest::api(h.state().api_port, "GET", "/configs", h.state().api_secret);
  // The core keeps the spelling of its mode list ("global" from the profile's rules).
  auto mode = kit::parse_json(cfg.body);
  ASSERT_TRUE(mode) << cfg.body;
  EXPECT_EQ((*mode)["mode"], "global") << cfg.body;
  h.disconnect();
}

TEST_F(SystemProxyConnect, TakenMixedPortMovesUp) {
  HeldPort taken;
  ProxyHarness h;
  h.settings.mixed_port = taken.port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  ASSERT_TRUE(h.connect());
  auto s = h.state();
  EXPECT_GT(s.mixed_port, taken.port());
  EXPECT_GT(s.api_port, s.mixed_port);
  auto r = coretest::fetch(origin_.url("/moved"), coretest::Via::http_absolute, s.mixed_port);
  EXPECT_EQ(r.body, "origin /moved");
  h.disconnect();
}

TEST_F(SystemProxyConnect, OneOfTwoServicesFailingStillConnects) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  h.root().write_state("networksetup.json",
                       Json::parse(R"({"services":[{"name":"Wi-Fi","enabled":true},{"name":"USB LAN","enabled":true}]})"));
  h.root().set_faults(Json::parse(
      R"([{"tool":"networksetup","verb":"-setsecurewebproxy","service":"Wi-Fi","exit_code":4,"stderr":"** Error: failed\n"}])"));
  ASSERT_TRUE(h.connect());
  auto services = h.networksetup_services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0]["web_proxy"]["enabled"], true);            // set before the failure
  EXPECT_EQ(services[0]["secure_web_proxy"]["enabled"], false);    // the failing step
  expect_proxy_on(Json::array({services[1]}), h.state().mixed_port);
  EXPECT_TRUE(testing::logged_contains(fmt::format("system proxy enabled on 1 service(s), port {}", h.state().mixed_port)));
  h.disconnect();
  expect_proxy_off(h.networksetup_services());
}

// Failure paths: each ends in phase "error" with the text, nothing left running, the system
// proxy off and the marker gone.
void expect_failed_clean(ProxyHarness& h, const kit::Status& st, const std::string& text_prefix) {
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(text_prefix)) << st.error().message();
  auto s = h.state();
  EXPECT_EQ(s.phase, ConnectionPhase::error);
  EXPECT_EQ(s.error, st.error().message());
  EXPECT_FALSE(h.core_pid());
  EXPECT_FALSE(s.sysproxy);
  EXPECT_FALSE(fs::exists(sysproxy_marker(h.data_dir())));
  expect_proxy_off(h.networksetup_services());
  EXPECT_TRUE(testing::logged_contains("connect failed: " + st.error().message()));
}

TEST_F(SystemProxyConnect, NoProfileBlockedAndMissingFragment) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  auto st = h.connect();
  expect_failed_clean(h, st, "请先导入激活码");

  h.profile = ProfileView{"expired", Json{{"singbox", Json::object()}}};
  st = h.connect();
  expect_failed_clean(h, st, "blocked: expired");
  EXPECT_EQ(h.tray_refreshes(), 2);  // only the error phases: nothing started

  h.profile = ProfileView{std::nullopt, Json{{"other", 1}}};
  expect_failed_clean(h, h.connect(), "配置缺少 singbox 段");
  h.profile = ProfileView{std::nullopt, Json{{"singbox", Json::array()}}};
  expect_failed_clean(h, h.connect(), "singbox 段不是对象");

  h.disconnect();
  EXPECT_EQ(h.state().phase, ConnectionPhase::idle);
  EXPECT_FALSE(h.state().error);
}

TEST_F(SystemProxyConnect, CoreRefusingTheConfiguration) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port(), {{"check_fail", "outbounds[2]: bad node"}}));
  auto st = h.connect();
  expect_failed_clean(h, st, "配置校验失败：");
  EXPECT_NE(st.error().message().find("bad node"), std::string::npos) << st.error().message();
}

TEST_F(SystemProxyConnect, MissingCore) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  fs::remove(h.core_path());
  expect_failed_clean(h, h.connect(), "内核文件缺失：");
}

TEST_F(SystemProxyConnect, CoreExitingWhileStarting) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(
      tinyproxy_.port(), {{"api_delay_ms", 60000}, {"exit_after_ms", 300}, {"exit_message", "FATAL something broke"}}));
  auto st = h.connect();
  expect_failed_clean(h, st, "内核启动失败：\n");
  EXPECT_NE(st.error().message().find("[core] "), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("FATAL something broke"), std::string::npos) << st.error().message();
}

TEST_F(SystemProxyConnect, NetworksetupFailingEverywhereTearsDown) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  h.root().set_faults(Json::parse(R"([{"tool":"networksetup","verb":"-setsocksfirewallproxy","exit_code":4,"stderr":"** Error: denied\n"}])"));
  auto st = h.connect();
  expect_failed_clean(h, st, "无法设置系统代理（需要管理员账户）：");
  // The partly set services were switched off again by the teardown.
  auto calls = h.root().calls("networksetup");
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Json& c) {
    return !c["argv"].empty() && c["argv"][0] == "-setwebproxystate";
  }));
}

// The start-up wait on a fake clock: no output and no API for 15 s.
TEST_F(SystemProxyConnect, SilentCoreTimesOutAfterFifteenSeconds) {
  ProxyHarness h(/*fake_clock=*/true);
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port(), {{"api_delay_ms", 600000}, {"quiet", true}}));
  auto st = h.connect_pumping(1s);
  expect_failed_clean(h, st, "内核启动超时（内核 15 秒无输出）：\n");
}

// A core that keeps printing but never answers gets 120 s in all.
TEST_F(SystemProxyConnect, ChattyCoreTimesOutAfterTwoMinutes) {
  ProxyHarness h(/*fake_clock=*/true);
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port(), {{"api_delay_ms", 600000}, {"chatter_ms", 5}}));
  // One fake second per 50 ms of real time: the core prints a new line within every fake
  // second, so only the overall limit can end the wait.
  auto st = h.connect_pumping(1s, 50ms, /*after_core_output=*/true);
  expect_failed_clean(h, st, "内核启动超时（已等待 120 秒）：\n");
}

TEST_F(SystemProxyConnect, KilledCoreEndsTheConnectionWithTheError) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  ASSERT_TRUE(h.connect());
  const auto gen = h.state().generation;
  ASSERT_TRUE(h.core_pid());
  ::kill(*h.core_pid(), SIGKILL);
  ASSERT_TRUE(poll_until([&] { return h.state().phase == ConnectionPhase::error; }, 10s));
  auto s = h.state();
  EXPECT_EQ(s.error, "内核意外退出，请查看日志");
  EXPECT_GT(s.generation, gen);
  EXPECT_FALSE(s.sysproxy);
  EXPECT_FALSE(h.core_pid());
  EXPECT_FALSE(fs::exists(sysproxy_marker(h.data_dir())));
  expect_proxy_off(h.networksetup_services());
  EXPECT_TRUE(testing::logged_contains("core exited unexpectedly"));
  // A connect after the loss works again.
  ASSERT_TRUE(h.connect());
  EXPECT_EQ(h.state().phase, ConnectionPhase::connected);
  h.disconnect();
}

TEST_F(SystemProxyConnect, MonitorEndsAtTheNextTickAfterADisconnect) {
  ProxyHarness h(/*fake_clock=*/true);
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  ASSERT_TRUE(h.connect_pumping(200ms));
  ASSERT_TRUE(h.fake_clock().wait_for_sleepers(1));  // the monitor
  h.disconnect();
  const auto idle = h.state();
  // The tick after the disconnect changes nothing, and the monitor ends there.
  h.fake_clock().advance(1s);
  ASSERT_TRUE(poll_until([&] { return h.fake_clock().sleepers() == 0; }, 5s));
  EXPECT_EQ(h.state().phase, ConnectionPhase::idle);
  EXPECT_EQ(h.state().generation, idle.generation);
}

TEST_F(SystemProxyConnect, StartupKillsALeftoverCoreAndClearsAStaleSystemProxy) {
  ProxyHarness h;
  // A core from a "previous run": the same executable, started outside this state.
  const std::uint16_t port = own_mixed_port();
  Json config = {{"inbounds", Json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
                 {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                 {"virelo_test", Json::object()}};
  ASSERT_TRUE(kit::write_atomic(h.data_dir() / "old.json", kit::pretty_json(config)));
  kit::ProcessOptions o;
  o.program = h.core_path().string();
  o.args = {"run", "-c", (h.data_dir() / "old.json").string(), "-D", h.data_dir().string()};
  o.capture_stdout = o.capture_stderr = false;
  auto leftover = kit::Process::spawn(o);
  ASSERT_TRUE(leftover);
  ASSERT_TRUE(poll_until([&] { return kit::testing::can_connect(port); }, 10s));
  // ...and the system proxy it left on, with its marker.
  ASSERT_TRUE(enable_system_proxy(port));
  std::ofstream(sysproxy_marker(h.data_dir())) << "1";

  testing::clear_logged();
  kill_leftover_cores_at(h.core_path());
  clear_leftover_system_proxy(h.data_dir());
  EXPECT_TRUE(poll_until([&] { return !leftover->running(); }, 5s));
  EXPECT_TRUE(testing::logged_contains("killed 1 leftover core process(es) from a previous run"));
  EXPECT_TRUE(testing::logged_contains("previous run left the system proxy on; turning it off"));
  EXPECT_FALSE(fs::exists(sysproxy_marker(h.data_dir())));
  expect_proxy_off(h.networksetup_services());
}

TEST_F(SystemProxyConnect, StartupWithoutMarkerTouchesNoProxy) {
  ProxyHarness h;
  clear_leftover_system_proxy(h.data_dir());
  EXPECT_TRUE(h.root().calls("networksetup").empty());
}

TEST_F(SystemProxyConnect, ExitDisconnectsAndWaits) {
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  ASSERT_TRUE(h.connect());
  auto pid = *h.core_pid();
  proxy_exit(h.handle());
  EXPECT_EQ(h.state().phase, ConnectionPhase::idle);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fs::exists(sysproxy_marker(h.data_dir())));
  expect_proxy_off(h.networksetup_services());
}

}  // namespace
}  // namespace proxy

namespace proxy {
namespace {

class RuleSetsAtConnect : public SystemProxyConnect {};

kit::Json with_rule_set(kit::Json fragment, kit::Json entry) {
  fragment["route"]["rule_set"] = kit::Json::array({std::move(entry)});
  return fragment;
}

TEST_F(RuleSetsAtConnect, SeededCopyIsUsedAndRefreshedThroughTheLineEightSecondsLater) {
  // Another valid binary set than the seeded one, so the replacement shows.
  const std::string fresh = std::string(builtin_rule_sets()[5].data);
  testing::FileServer server(fresh);
  ProxyHarness h(/*fake_clock=*/true);
  testing::CurlFetch fetch;
  h.env().fetch = fetch.fn();
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(with_rule_set(testing::test_fragment(tinyproxy_.port()),
                               {{"type", "remote"}, {"tag", "geosite-cn"}, {"format", "binary"},
                                {"url", server.url("/geosite-cn.srs")}, {"download_detour", "PROXY"}}));
  ASSERT_TRUE(h.connect_pumping(200ms));
  const fs::path copy = h.data_dir() / "rulesets" / "geosite-cn.srs";
  EXPECT_TRUE(testing::logged_contains("ruleset geosite-cn seeded from the bundled copy"));
  EXPECT_EQ(server.hits(), 0);  // seeded, so nothing was missing before the start
  auto cfg = kit::read_json_file(h.data_dir() / "config.json");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["route"]["rule_set"][0]["type"], "local");
  EXPECT_EQ((*cfg)["route"]["rule_set"][0]["path"], copy.string());

  // 8 s later the stale seeded copy is fetched through the new connection.
  ASSERT_TRUE(h.fake_clock().wait_for_sleepers(2));
  h.fake_clock().advance(8s);
  ASSERT_TRUE(poll_until([&] { return testing::logged_contains("ruleset geosite-cn refreshed"); }, 15s));
  EXPECT_TRUE(testing::logged_contains(fmt::format("ruleset geosite-cn refreshed ({} bytes, through the line)", fresh.size())));
  ASSERT_FALSE(fetch.proxies->empty());
  EXPECT_EQ(fetch.proxies->front(), fmt::format("http://127.0.0.1:{}", h.state().mixed_port));
  EXPECT_EQ(server.hits(), 1);
  EXPECT_EQ(*kit::read_file(copy), fresh);
  h.disconnect();
}

TEST_F(RuleSetsAtConnect, MissingSetIsDownloadedDirectlyBeforeTheStart) {
  const std::string source = R"({"version":1,"rules":[{"domain_suffix":["example.org"]}]})";
  testing::FileServer server(source);
  ProxyHarness h;
  testing::CurlFetch fetch;
  h.env().fetch = fetch.fn();
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(with_rule_set(testing::test_fragment(tinyproxy_.port()),
                               {{"type", "remote"}, {"tag", "own-list"}, {"format", "source"}, {"url", server.url("/own.json")}}));
  ASSERT_TRUE(h.connect());
  EXPECT_TRUE(testing::logged_contains(R"(rule-sets with no local copy, downloading before start: ["own-list"])"));
  EXPECT_EQ(*kit::read_file(h.data_dir() / "rulesets" / "own-list.srs"), source);
  ASSERT_FALSE(fetch.proxies->empty());
  EXPECT_EQ(fetch.proxies->front(), std::nullopt);  // direct: no proxy runs yet
  auto cfg = kit::read_json_file(h.data_dir() / "config.json");
  EXPECT_EQ((*cfg)["route"]["rule_set"][0]["type"], "local");
  h.disconnect();
}

}  // namespace
}  // namespace proxy

namespace proxy {
namespace {

class NodeCommands : public SystemProxyConnect {};

kit::Json two_nodes(std::uint16_t a, std::uint16_t b, const kit::Json& controls) {
  kit::Json f = testing::test_fragment(a, controls);
  f["outbounds"][0]["outbounds"] = {"AUTO", "node-a", "node-b"};
  f["outbounds"][1]["outbounds"] = {"node-a", "node-b"};
  f["outbounds"].push_back({{"type", "http"}, {"tag", "node-b"}, {"server", "127.0.0.1"}, {"server_port", b}});
  return f;
}

TEST_F(NodeCommands, SelectNodeAndTestLatency) {
  kit::testing::TempDir second_dir;
  coretest::Tinyproxy second(second_dir);
  ProxyHarness h;
  h.settings.mixed_port = own_mixed_port();
  h.set_fragment(two_nodes(tinyproxy_.port(), second.port(), {{"delay_url", origin_.url("/generate_204")}}));
  ASSERT_TRUE(h.connect());

  ASSERT_TRUE(testing::run_to_completion(h.runtime(), select_node(h.handle(), "node-b")));
  auto s = h.state();
  EXPECT_EQ(s.node, "node-b");
  ASSERT_EQ(s.nodes.size(), 2u);
  // Traffic now leaves through the second node.
  auto r = coretest::fetch(origin_.url("/via-b"), coretest::Via::http_absolute, s.mixed_port);
  EXPECT_EQ(r.body, "origin /via-b");
  EXPECT_NE(second.log().find(fmt::format("CONNECT 127.0.0.1:{}", origin_.port())), std::string::npos);

  // A name the core does not know: its refusal, and the selection stays.
  auto refused = testing::run_to_completion(h.runtime(), select_node(h.handle(), "nowhere"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("内核 API PUT /proxies/PROXY: ")) << refused.error().message();
  EXPECT_EQ(h.state().node, "node-b");

  auto delays = testing::run_to_completion(h.runtime(), test_latency(h.handle()));
  ASSERT_TRUE(delays) << delays.error().chain();
  // Every member of "PROXY" was measured ("AUTO" too; it is not in the node list).
  EXPECT_TRUE(delays->contains("node-a") && delays->contains("node-b"));
  for (const auto& n : h.state().nodes) {
    ASSERT_TRUE(n.delay.has_value()) << n.name;
    EXPECT_EQ(*n.delay, delays->at(n.name));
  }
  h.disconnect();
  auto none = testing::run_to_completion(h.runtime(), select_node(h.handle(), "node-a"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "尚未连接");
  EXPECT_EQ(testing::run_to_completion(h.runtime(), test_latency(h.handle())).error().message(), "尚未连接");
}

}  // namespace
}  // namespace proxy
