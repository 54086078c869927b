// The Clash-compatible API as the application reads it: the secret, proxies and groups,
// selection with its errors, the delay tests, traffic, and the cache file across restarts.
#include <gtest/gtest.h>

#include "test_support.h"

namespace coretest {
namespace {

using kit::testing::TempDir;

class Api : public ::testing::Test {
 protected:
  TempDir dir;
  Origin origin;
  Microsocks micro{dir};
  BlackHole hole;
  std::uint16_t dead = kit::testing::free_port();

  json config(bool with_delay_url = true) {
    json outbounds = json::array({
        {{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"AUTO", "live", "dead", "hole"}}, {"default", "AUTO"}},
        {{"type", "urltest"}, {"tag", "AUTO"}, {"outbounds", {"dead", "live"}}, {"interval", "10m"}},
        socks_node("live", micro.port()),
        socks_node("dead", dead),
        socks_node("hole", hole.port()),
        {{"type", "shadowsocks"}, {"tag", "ss"}, {"server", "127.0.0.1"}, {"server_port", 1}},
        {{"type", "direct"}, {"tag", "direct"}},
        {{"type", "block"}, {"tag", "block"}},
    });
    json c = base_config(outbounds, {{"final", "PROXY"}});
    if (with_delay_url) c["virelo_test"]["delay_url"] = origin.url("/generate_204");
    return c;
  }
};

TEST_F(Api, EveryRouteNeedsTheSecret) {
  Core core(dir, config());
  core.start();
  struct Case {
    const char* name;
    std::string secret;
    long status;
  };
  for (const auto& c : {Case{"none", "", 401}, Case{"wrong", "not-it", 401}, Case{"right", core.secret(), 200}}) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/version", "/configs", "/proxies", "/connections"}) {
      auto r = api(core.api_port(), "GET", path, c.secret);
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 401) {
        EXPECT_EQ(json::parse(r.body), json({{"message", "Unauthorized"}}));
      }
    }
  }
  EXPECT_EQ(api(core.api_port(), "PUT", "/proxies/PROXY", "", R"({"name":"live"})").status, 401);
  EXPECT_EQ(core.get("/proxies/PROXY")["now"], "AUTO");
}

TEST_F(Api, VersionAndProxiesHaveTheShapeOfTheRealCore) {
  Core core(dir, config());
  core.start();
  auto v = core.get("/version");
  EXPECT_TRUE(v["version"].get<std::string>().starts_with("sing-box "));
  EXPECT_EQ(v["premium"], true);
  EXPECT_EQ(v["meta"], true);

  auto p = core.get("/proxies")["proxies"];
  EXPECT_EQ(p["PROXY"]["type"], "Selector");
  EXPECT_EQ(p["PROXY"]["now"], "AUTO");
  EXPECT_EQ(p["PROXY"]["all"], json({"AUTO", "live", "dead", "hole"}));
  EXPECT_EQ(p["AUTO"]["type"], "URLTest");
  EXPECT_EQ(p["live"]["type"], "Socks");
  EXPECT_EQ(p["ss"]["type"], "Shadowsocks");
  EXPECT_EQ(p["direct"]["type"], "Direct");
  EXPECT_EQ(p["block"]["type"], "Reject");
  EXPECT_TRUE(p["live"]["history"].is_array());
  EXPECT_EQ(p["GLOBAL"]["type"], "Fallback");
  EXPECT_EQ(p["GLOBAL"]["now"], "PROXY");
  EXPECT_EQ(p["GLOBAL"]["all"], json({"PROXY", "AUTO", "live", "dead", "hole", "ss"}));
  EXPECT_EQ(core.call("GET", "/proxies/nope").status, 404);
  EXPECT_EQ(core.call("GET", "/nowhere").status, 404);
}

TEST_F(Api, SelectionErrorsAnswerAsTheRealCoreDoes) {
  Core core(dir, config());
  core.start();
  struct Case {
    const char* path;
    const char* body;
    long status;
    const char* message;
  };
  for (const auto& c : {Case{"/proxies/PROXY", R"({"name":"nope"})", 400, "Selector update error: not found"},
                        Case{"/proxies/AUTO", R"({"name":"live"})", 400, "Must be a Selector"},
                        Case{"/proxies/PROXY", "not json", 400, "Body invalid"},
                        Case{"/proxies/NOPE", R"({"name":"live"})", 404, "Resource not found"}}) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = core.call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["message"], c.message);
  }
  EXPECT_EQ(core.get("/proxies/PROXY")["now"], "AUTO");
  EXPECT_EQ(core.call("PUT", "/proxies/PROXY", R"({"name":"live"})").status, 204);
  EXPECT_EQ(core.get("/proxies/PROXY")["now"], "live");
}

TEST_F(Api, DelayTestsMeasureLiveNodesAndReportDeadOnes) {
  Core core(dir, config());
  core.start();
  // The asked-for address is replaced by the test control, so these stay on loopback.
  auto live = core.call("GET", "/proxies/live/delay?url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=5000");
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_GT(json::parse(live.body)["delay"].get<int>(), 0);
  auto history = core.get("/proxies/live")["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_GT(history[0]["delay"].get<int>(), 0);
  EXPECT_TRUE(history[0]["time"].is_string());

  auto dead_r = core.call("GET", "/proxies/dead/delay?url=https%3A%2F%2Fx&timeout=3000");
  EXPECT_EQ(dead_r.status, 503);
  EXPECT_EQ(json::parse(dead_r.body), json({{"message", "An error occurred in the delay test"}}));
  EXPECT_TRUE(core.get("/proxies/dead")["history"].empty());

  auto hole_r = core.call("GET", "/proxies/hole/delay?url=https%3A%2F%2Fx&timeout=300");
  EXPECT_EQ(hole_r.status, 504);
  EXPECT_EQ(json::parse(hole_r.body), json({{"message", "Timeout"}}));

  EXPECT_EQ(core.call("GET", "/proxies/live/delay?url=https%3A%2F%2Fx&timeout=40000").status, 400);
  EXPECT_EQ(core.call("GET", "/proxies/live/delay?url=https%3A%2F%2Fx").status, 400);

  // The group test leaves out the members that failed.
  auto group = core.call("GET", "/group/PROXY/delay?url=https%3A%2F%2Fx&timeout=1000", {}, 15000);
  ASSERT_EQ(group.status, 200) << group.body;
  auto map = json::parse(group.body);
  EXPECT_TRUE(map.contains("live"));
  EXPECT_TRUE(map.contains("AUTO"));
  EXPECT_FALSE(map.contains("dead"));
  EXPECT_FALSE(map.contains("hole"));
  EXPECT_EQ(core.call("GET", "/group/live/delay?url=https%3A%2F%2Fx&timeout=1000").status, 404);

  // A urltest group runs its own test and follows the member that answered.
  auto autotest = core.call("GET", "/group/AUTO/delay?url=https%3A%2F%2Fx&timeout=1000");
  ASSERT_EQ(autotest.status, 200);
  EXPECT_EQ(json::parse(autotest.body).size(), 1u);
  EXPECT_EQ(core.get("/proxies/AUTO")["now"], "live");
  EXPECT_GE(origin.hits(), 3);
}

TEST_F(Api, WithoutADelayUrlTheDefaultAddressIsRefusedUnderTest) {
  Core core(dir, config(false));
  core.start();
  // http:// is replaced by the default https address, which is not on loopback.
  auto r = core.call("GET", "/proxies/live/delay?url=" + origin.url("/generate_204") + "&timeout=2000");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(origin.hits(), 0);
  EXPECT_NE(core.output().find("refusing to connect to www.gstatic.com:443"), std::string::npos) << core.output();
}

TEST_F(Api, TrafficStreamsOneLineASecond) {
  Core core(dir, config());
  core.start();
  auto r = core.call("GET", "/traffic", {}, 2500);
  EXPECT_EQ(r.status, 0);  // the stream never ends by itself
  auto first = r.body.substr(0, r.body.find('\n'));
  auto j = json::parse(first, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.body;
  EXPECT_TRUE(j["up"].is_number_unsigned());
  EXPECT_TRUE(j["down"].is_number_unsigned());
}

TEST_F(Api, TheSelectedNodeSurvivesARestartThroughTheCacheFile) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    TempDir core_dir;
    json c = config();
    if (!cache) c["experimental"].erase("cache_file");
    Core core(core_dir, c);
    core.start();
    ASSERT_EQ(core.call("PUT", "/proxies/PROXY", R"({"name":"live"})").status, 204);
    core.stop();
    core.start();
    EXPECT_EQ(core.get("/proxies/PROXY")["now"], cache ? "live" : "AUTO");
  }
}

TEST_F(Api, ModeListComesFromRouteAndDnsRulesWithTheDefaultFirst) {
  json c = config();
  c["route"]["rules"] = {{{"clash_mode", "Global"}, {"outbound", "PROXY"}},
                         {{"type", "logical"}, {"mode", "and"}, {"rules", {{{"clash_mode", "Direct"}}}}, {"outbound", "direct"}}};
  c["dns"] = {{"rules", {{{"clash_mode", "global"}, {"server", "x"}}, {{"clash_mode", "Lan"}, {"server", "x"}}}}};
  Core core(dir, c);
  core.start();
  auto configs = core.get("/configs");
  EXPECT_EQ(configs["mode-list"], json({"Rule", "Global", "Direct", "Lan"}));
  EXPECT_EQ(configs["mode"], "Rule");
  EXPECT_EQ(configs["mixed-port"], 0);
}

}  // namespace
}  // namespace coretest
