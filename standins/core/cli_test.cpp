// The command line of the stand-in core as the application and the service call it:
// version, check (accepting and refusing), run with signals and the test controls.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "test_support.h"

namespace coretest {
namespace {

using kit::testing::TempDir;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

json minimal() { return base_config(json::array({{{"type", "direct"}, {"tag", "direct"}}}), json::object()); }

TEST(CoreCli, VersionFirstLineCarriesTheVersionAsThirdWord) {
  TempDir dir;
  auto r = run_program({SING_BOX_PATH, "version"}, dir.path());
  ASSERT_EQ(r.status, 0);
  auto first = lines(r.output).at(0);
  std::istringstream words(first);
  std::string a, b, c;
  words >> a >> b >> c;
  EXPECT_EQ(a, "sing-box");
  EXPECT_EQ(b, "version");
  EXPECT_EQ(std::count(c.begin(), c.end(), '.'), 2) << first;
}

TEST(CoreCli, CheckAcceptsAValidConfigurationWithAndWithoutDisableColor) {
  TempDir dir;
  json c = minimal();
  c["ntp"] = {{"enabled", false}};                       // a member this core does not read
  c["something_new"] = {{"x", 1}};                        // unknown members are ignored
  c["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
                           {"auto_route", true}, {"strict_route", true}, {"stack", "mixed"}});
  c["dns"] = {{"servers", json::array()}, {"rules", json::array({{{"clash_mode", "Global"}, {"server", "x"}}})}};
  write_file((dir / "config.json").string(), c.dump());
  for (bool color : {false, true}) {
    std::vector<std::string> argv{SING_BOX_PATH, "check"};
    if (color) argv.push_back("--disable-color");
    for (const std::string& a : std::vector<std::string>{"-c", (dir / "config.json").string(), "-D", (dir / "work").string()}) argv.push_back(a);
    auto r = run_program(argv, dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
  }
}

struct Refusal {
  const char* name;
  std::function<void(json&)> change;
  const char* reason;
};

TEST(CoreCli, CheckRefusesWrongConfigurationsWithOneLineReason) {
  const std::vector<Refusal> cases = {
      {"unknown outbound type", [](json& c) { c["outbounds"].push_back({{"type", "warp"}, {"tag", "w"}}); }, "unknown outbound type: warp"},
      {"port of the wrong type", [](json& c) { c["outbounds"].push_back({{"type", "http"}, {"tag", "h"}, {"server", "127.0.0.1"}, {"server_port", "80"}}); }, "outbounds[1].server_port"},
      {"selector member missing", [](json& c) { c["outbounds"].push_back({{"type", "selector"}, {"tag", "P"}, {"outbounds", {"nope"}}}); }, "outbound not found: nope"},
      {"final missing", [](json& c) { c["route"]["final"] = "PROXY"; }, "route.final: outbound not found: PROXY"},
      {"rule outbound missing", [](json& c) { c["route"]["rules"] = {{{"domain", "a.b"}, {"outbound", "x"}}}; }, "route.rules[0]: outbound not found: x"},
      {"rule set missing", [](json& c) { c["route"]["rules"] = {{{"rule_set", "geo"}, {"outbound", "direct"}}}; }, "rule-set not found: geo"},
      {"rule set file missing", [](json& c) { c["route"]["rule_set"] = {{{"type", "local"}, {"tag", "x"}, {"format", "binary"}, {"path", "rulesets/x.srs"}}}; }, "initialize rule-set[x]"},
      {"removed clash_api member", [](json& c) { c["experimental"]["clash_api"]["store_selected"] = true; }, "store_selected"},
      {"bad listen address", [](json& c) { c["inbounds"][0]["listen"] = "localhost:1"; }, "inbounds[0].listen"},
      {"bad tun stack", [](json& c) { c["inbounds"].push_back({{"type", "tun"}, {"stack", "fast"}}); }, "unknown stack: fast"},
      {"selector cycle", [](json& c) {
         c["outbounds"].push_back({{"type", "selector"}, {"tag", "A"}, {"outbounds", {"B"}}});
         c["outbounds"].push_back({{"type", "selector"}, {"tag", "B"}, {"outbounds", {"A"}}});
       }, "circular outbound dependency"},
      {"unknown test control", [](json& c) { c["virelo_test"]["bogus"] = 1; }, "virelo_test.bogus"},
      {"check told to fail", [](json& c) { c["virelo_test"]["check_fail"] = "told to refuse"; }, "told to refuse"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    json c = minimal();
    tc.change(c);
    write_file((dir / "config.json").string(), c.dump());
    auto r = run_program({SING_BOX_PATH, "check", "--disable-color", "-c", (dir / "config.json").string(), "-D", (dir / "work").string()}, dir.path());
    EXPECT_NE(r.status, 0);
    auto out = lines(r.output);
    ASSERT_EQ(out.size(), 1u) << r.output;
    EXPECT_NE(out[0].find(tc.reason), std::string::npos) << out[0];
  }
}

// The shape the application builds from a profile: sorted keys, its own log, inbounds and
// experimental members, a profile's nodes of protocols this core only knows by name, DNS,
// actions, a localised binary rule set and one left remote.
TEST(CoreCli, CheckAcceptsTheConfigurationTheApplicationWrites) {
  TempDir dir;
  write_file((dir / "ads.json").string(), R"({"version": 1, "rules": [{"domain_suffix": ["ads.example"]}]})");
  ASSERT_EQ(run_program({SING_BOX_PATH, "rule-set", "compile", (dir / "ads.json").string()}, dir.path()).status, 0);
  json c = json::parse(R"({
    "dns": {"servers": [{"tag": "remote", "address": "https://1.1.1.1/dns-query", "detour": "PROXY"},
                        {"tag": "local", "address": "local", "detour": "direct"}],
            "rules": [{"outbound": "any", "server": "local"}, {"clash_mode": "Global", "server": "remote"}],
            "strategy": "ipv4_only", "final": "remote"},
    "experimental": {"cache_file": {"enabled": true, "path": "cache.db"},
                     "clash_api": {"default_mode": "Rule", "external_controller": "127.0.0.1:17891", "secret": "0123456789abcdef0123456789abcdef"}},
    "inbounds": [{"listen": "127.0.0.1", "listen_port": 17890, "tag": "mixed-in", "type": "mixed"},
                 {"address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "auto_route": true, "stack": "mixed",
                  "strict_route": true, "tag": "tun-in", "type": "tun"}],
    "log": {"level": "info", "timestamp": true},
    "outbounds": [
      {"tag": "PROXY", "type": "selector", "outbounds": ["AUTO", "hk-1", "jp-1"], "default": "AUTO"},
      {"tag": "AUTO", "type": "urltest", "outbounds": ["hk-1", "jp-1"], "url": "https://www.gstatic.com/generate_204", "interval": "3m", "tolerance": 50},
      {"tag": "hk-1", "type": "shadowsocks", "server": "127.0.0.1", "server_port": 8388, "method": "aes-128-gcm", "password": "x"},
      {"tag": "jp-1", "type": "vmess", "server": "127.0.0.1", "server_port": 443, "uuid": "00000000-0000-0000-0000-000000000000", "tls": {"enabled": true}},
      {"tag": "direct", "type": "direct"},
      {"tag": "dns-out", "type": "dns"}],
    "route": {"auto_detect_interface": true, "final": "PROXY",
              "rule_set": [{"tag": "geosite-category-ads-all", "type": "local", "format": "binary", "path": "ADS"},
                           {"tag": "geoip-cn", "type": "remote", "format": "binary", "url": "https://example.invalid/geoip-cn.srs",
                            "download_detour": "direct", "update_interval": "1d"}],
              "rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"clash_mode": "Direct", "outbound": "direct"}, {"clash_mode": "Global", "outbound": "PROXY"},
                        {"rule_set": ["geosite-category-ads-all"], "action": "reject"},
                        {"ip_is_private": true, "outbound": "direct"},
                        {"rule_set": "geoip-cn", "outbound": "direct"}]}})");
  c["route"]["rule_set"][0]["path"] = (dir / "ads.srs").string();
  write_file((dir / "config.json").string(), c.dump(2));
  auto r = run_program({SING_BOX_PATH, "check", "-c", (dir / "config.json").string(), "-D", (dir / "core").string()}, dir.path());
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(CoreCli, CheckRefusesTextThatIsNotJson) {
  TempDir dir;
  write_file((dir / "config.json").string(), "{\"outbounds\": [");
  auto r = run_program({SING_BOX_PATH, "check", "-c", (dir / "config.json").string(), "-D", (dir / "work").string()}, dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("decode config at"), std::string::npos) << r.output;
}

TEST(CoreCli, SigtermAndSigintEndRunPromptlyAndCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Core core(dir, minimal());
    core.start();
    auto t0 = std::chrono::steady_clock::now();
    core.child().signal(sig);
    auto status = core.child().wait_exit(5s);  // generous bound; the figure is printed below
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("signal %d ended run after %lld ms\n", sig, static_cast<long long>(ms));
  }
}

TEST(CoreCli, IgnoreSigtermKeepsRunningUntilKilled) {
  TempDir dir;
  json c = minimal();
  c["virelo_test"]["ignore_sigterm"] = true;
  Core core(dir, c);
  core.start();
  core.child().signal(SIGTERM);
  EXPECT_TRUE(kit::testing::poll_until([&] { return core.output().find("ignoring SIGTERM") != std::string::npos; }, 5s));
  EXPECT_TRUE(core.child().alive());
  EXPECT_NE(core.call("GET", "/version").status, 0);
  core.child().signal(SIGKILL);
  EXPECT_EQ(core.child().wait_exit(5s), 128 + SIGKILL);
}

TEST(CoreCli, ExitAfterEndsRunByItselfWithTheGivenStatusAndLine) {
  TempDir dir;
  json c = minimal();
  c["virelo_test"]["exit_after_ms"] = 300;
  c["virelo_test"]["exit_code"] = 3;
  c["virelo_test"]["exit_message"] = "start service: simulated failure";
  Core core(dir, c);
  core.start(false);
  EXPECT_EQ(core.child().wait_exit(10s), 3);
  EXPECT_NE(core.output().find("FATAL[0000] start service: simulated failure"), std::string::npos) << core.output();
}

TEST(CoreCli, RunFailsAtOnceWhenTheMixedPortIsTaken) {
  TempDir dir;
  BlackHole taken;
  json c = minimal();
  write_file((dir / "config.json").string(), [&] {
    c["inbounds"][0]["listen_port"] = taken.port();
    c["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(kit::testing::free_port());
    return c.dump();
  }());
  auto r = run_program({SING_BOX_PATH, "run", "-c", (dir / "config.json").string(), "-D", (dir / "work").string(), "--disable-color"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("address already in use"), std::string::npos) << r.output;
}

TEST(CoreCli, SlowStartOpensTheApiOnlyAfterTheDelay) {
  TempDir dir;
  Origin origin;
  json c = minimal();
  c["virelo_test"]["api_delay_ms"] = 1500;
  Core core(dir, c);
  auto t0 = std::chrono::steady_clock::now();
  core.start(false);
  ASSERT_TRUE(kit::testing::poll_until([&] { return kit::testing::can_connect(core.mixed_port()); }, 5s));
  // During the delay the port is already the core's: a socket elsewhere on the machine (a
  // parallel test's client, given this port as its own) cannot take it and keep the API shut.
  int taker = bind_loopback(core.api_port());
  EXPECT_EQ(taker, -1) << "the API's port could be taken before the API opened";
  EXPECT_EQ(fetch(origin.url("/early"), Via::http_connect, core.mixed_port()).body, "origin /early");
  ASSERT_TRUE(kit::testing::poll_until([&] { return core.call("GET", "/version", {}, 300).status == 200; }, 10s)) << core.output();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  if (taker >= 0) ::close(taker);
}

TEST(CoreCli, SilentStartNeverAnswersTheApiButCarriesTraffic) {
  TempDir dir;
  Origin origin;
  json c = minimal();
  c["virelo_test"]["api_silent"] = true;
  Core core(dir, c);
  core.start(false);
  ASSERT_TRUE(kit::testing::poll_until([&] { return kit::testing::can_connect(core.mixed_port()) && kit::testing::can_connect(core.api_port()); }, 5s));
  auto r = core.call("GET", "/version", {}, 700);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error.find("imeout"), std::string::npos) << r.error;
  EXPECT_EQ(fetch(origin.url("/x"), Via::socks5h, core.mixed_port()).body, "origin /x");
}

TEST(CoreCli, QuietPrintsNothingAndChatterKeepsPrinting) {
  {
    TempDir dir;
    json c = minimal();
    c["virelo_test"]["quiet"] = true;
    Core core(dir, c);
    core.start();
    EXPECT_EQ(core.output(), "");
  }
  {
    TempDir dir;
    json c = minimal();
    c["virelo_test"]["chatter_ms"] = 100;
    Core core(dir, c);
    core.start();
    EXPECT_TRUE(kit::testing::poll_until([&] { return core.output().find("still working (3)") != std::string::npos; }, 5s));
  }
}

TEST(CoreCli, TunInboundRunsWithoutADeviceAndSaysSo) {
  TempDir dir;
  json c = minimal();
  c["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}, {"auto_route", true},
                           {"strict_route", true}, {"stack", "mixed"}});
  Core core(dir, c);
  core.start();
  EXPECT_NE(core.output().find("inbound/tun[tun-in]: no TUN device created"), std::string::npos) << core.output();
}

TEST(CoreCli, RuleSetCompileWritesABinarySetThatCheckAccepts) {
  TempDir dir;
  write_file((dir / "cn.json").string(), R"({"version": 1, "rules": [{"domain_suffix": ["cn"]}, {"ip_cidr": ["10.0.0.0/8"]}]})");
  auto r = run_program({SING_BOX_PATH, "rule-set", "compile", "--output", (dir / "cn.srs").string(), (dir / "cn.json").string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(kit::testing::slurp((dir / "cn.srs").string()).substr(0, 4), std::string("SRS\x01", 4));
  json c = minimal();
  c["route"]["rule_set"] = {{{"type", "local"}, {"tag", "geosite-cn"}, {"format", "binary"}, {"path", (dir / "cn.srs").string()}}};
  c["route"]["rules"] = {{{"rule_set", "geosite-cn"}, {"outbound", "direct"}}};
  write_file((dir / "config.json").string(), c.dump());
  r = run_program({SING_BOX_PATH, "check", "-c", (dir / "config.json").string(), "-D", (dir / "work").string()}, dir.path());
  EXPECT_EQ(r.status, 0) << r.output;
  write_file((dir / "cn.srs").string(), "SRS\x01garbage");
  r = run_program({SING_BOX_PATH, "check", "-c", (dir / "config.json").string(), "-D", (dir / "work").string()}, dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("initialize rule-set[geosite-cn]: binary rule set"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace coretest
