// The data plane: real clients (libcurl) through the mixed port reach a local origin
// directly and through real upstream proxies, routed by rules, mode and selector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "test_support.h"

namespace coretest {
namespace {

using kit::testing::TempDir;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

const std::vector<std::pair<Via, const char*>> kClients = {
    {Via::http_connect, "HTTP CONNECT"}, {Via::http_absolute, "absolute-URI HTTP"}, {Via::socks5, "SOCKS5"},
    {Via::socks5h, "SOCKS5 with a name"}, {Via::socks4, "SOCKS4"}, {Via::socks4a, "SOCKS4a"}};

class Upstreams : public ::testing::Test {
 protected:
  TempDir dir;
  Origin origin;
  Tinyproxy tiny{dir};
  Microsocks micro{dir};
  std::uint16_t dead = kit::testing::free_port();  // nothing listens there

  json nodes() {
    return json::array({{{"type", "direct"}, {"tag", "direct"}}, http_node("tiny", tiny.port()), socks_node("micro", micro.port()),
                        http_node("dead", dead), {{"type", "block"}, {"tag", "block"}}});
  }
};

TEST_F(Upstreams, EveryClientProtocolReachesTheOriginOnEveryPath) {
  for (const char* path : {"direct", "tiny", "micro"}) {
    SCOPED_TRACE(path);
    TempDir core_dir;
    Core core(core_dir, base_config(nodes(), {{"final", path}}));
    core.start();
    for (const auto& [via, name] : kClients) {
      SCOPED_TRACE(name);
      std::string host = via == Via::socks5h || via == Via::socks4a ? "localhost" : "127.0.0.1";
      std::string url = "http://" + host + ":" + std::to_string(origin.port()) + "/" + path;
      auto tiny_before = count(tiny.log(), ":" + std::to_string(origin.port()));
      auto micro_before = count(micro.log(), ":" + std::to_string(origin.port()));
      auto r = fetch(url, via, core.mixed_port());
      EXPECT_EQ(r.status, 200) << r.error << "\n" << core.output();
      EXPECT_EQ(r.body, std::string("origin /") + path);
      // The upstream that should carry it saw it, the other did not.
      EXPECT_EQ(count(tiny.log(), ":" + std::to_string(origin.port())) > tiny_before, std::string(path) == "tiny");
      EXPECT_EQ(count(micro.log(), ":" + std::to_string(origin.port())) > micro_before, std::string(path) == "micro");
    }
  }
}

TEST_F(Upstreams, SelectingAMemberMovesTheNextConnection) {
  json outbounds = nodes();
  outbounds.push_back({{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"dead", "tiny", "micro"}}, {"default", "dead"}});
  Core core(dir, base_config(outbounds, {{"final", "PROXY"}}));
  core.start();
  EXPECT_EQ(fetch(origin.url("/a"), Via::http_connect, core.mixed_port()).status, 0);

  ASSERT_EQ(core.call("PUT", "/proxies/PROXY", R"({"name":"tiny"})").status, 204);
  auto tiny_before = tiny.log().size();
  auto micro_before = micro.log().size();
  EXPECT_EQ(fetch(origin.url("/b"), Via::socks5, core.mixed_port()).body, "origin /b");
  EXPECT_GT(tiny.log().size(), tiny_before);
  EXPECT_EQ(micro.log().size(), micro_before);

  ASSERT_EQ(core.call("PUT", "/proxies/PROXY", R"({"name":"micro"})").status, 204);
  tiny_before = tiny.log().size();
  EXPECT_EQ(fetch(origin.url("/c"), Via::http_absolute, core.mixed_port()).body, "origin /c");
  EXPECT_GT(micro.log().size(), micro_before);
  EXPECT_EQ(tiny.log().size(), tiny_before);
  EXPECT_EQ(core.get("/proxies/PROXY")["now"], "micro");
}

TEST_F(Upstreams, ModeSwitchChangesTheRoutingOfTheNextConnection) {
  json outbounds = nodes();
  outbounds.push_back({{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"dead"}}});
  json route = {{"rules", {{{"clash_mode", "Direct"}, {"outbound", "direct"}}, {{"clash_mode", "global"}, {"outbound", "PROXY"}}}},
                {"final", "PROXY"}};
  Core core(dir, base_config(outbounds, route));
  core.start();
  auto configs = core.get("/configs");
  EXPECT_EQ(configs["mode"], "Rule");
  EXPECT_EQ(configs["mode-list"], json({"Rule", "Direct", "global"}));
  EXPECT_EQ(fetch(origin.url("/rule"), Via::http_connect, core.mixed_port()).status, 0);

  EXPECT_EQ(core.call("PATCH", "/configs", R"({"mode":"direct"})").status, 204);
  EXPECT_EQ(core.get("/configs")["mode"], "Direct");  // the list's own spelling
  EXPECT_EQ(fetch(origin.url("/direct"), Via::http_connect, core.mixed_port()).body, "origin /direct");

  // A mode not on offer is ignored, and still answered with 204.
  EXPECT_EQ(core.call("PATCH", "/configs", R"({"mode":"Bypass"})").status, 204);
  EXPECT_EQ(core.get("/configs")["mode"], "Direct");
  EXPECT_EQ(core.call("PATCH", "/configs", "{not json").status, 400);
}

TEST_F(Upstreams, RefuseModeControlLeavesTheModeAlone) {
  json route = {{"rules", {{{"clash_mode", "Global"}, {"outbound", "direct"}}}}, {"final", "direct"}};
  json c = base_config(nodes(), route);
  c["virelo_test"]["refuse_mode"] = {"global"};
  Core core(dir, c);
  core.start();
  EXPECT_EQ(core.call("PATCH", "/configs", R"({"mode":"Global"})").status, 204);
  EXPECT_EQ(core.get("/configs")["mode"], "Rule");
  EXPECT_NE(core.output().find("refusing the switch to mode Global"), std::string::npos);
}

TEST_F(Upstreams, RulesRouteByNameAddressRuleSetAndReject) {
  write_file((dir / "local.json").string(), R"({"version": 1, "rules": [{"domain_suffix": ["via-set.localhost"]}]})");
  auto compiled = run_program({SING_BOX_PATH, "rule-set", "compile", "--output", (dir / "local.srs").string(), (dir / "local.json").string()}, dir.path());
  ASSERT_EQ(compiled.status, 0) << compiled.output;
  json route = {
      {"rule_set", {{{"type", "local"}, {"tag", "bin"}, {"format", "binary"}, {"path", (dir / "local.srs").string()}},
                    {{"type", "inline"}, {"tag", "inl"}, {"rules", {{{"domain_keyword", "kw-micro"}}}}}}},
      {"rules", {{{"action", "sniff"}},
                 {{"domain", "blocked.localhost"}, {"action", "reject"}},
                 {{"domain_suffix", "tiny.localhost"}, {"outbound", "tiny"}},
                 {{"rule_set", "bin"}, {"outbound", "direct"}},
                 {{"rule_set", "inl"}, {"outbound", "micro"}},
                 {{"process_name", "curl"}, {"outbound", "direct"}},  // cannot be decided: never matches
                 {{"ip_cidr", "127.0.0.0/8"}, {"port", origin.port()}, {"outbound", "dead"}}}},
      {"final", "direct"}};
  Core core(dir, base_config(nodes(), route));
  core.start();
  auto url = [&](const std::string& host) { return "http://" + host + ":" + std::to_string(origin.port()) + "/"; };
  auto tiny_before = tiny.log().size();
  EXPECT_EQ(fetch(url("a.tiny.localhost"), Via::socks5h, core.mixed_port()).status, 200);
  EXPECT_GT(tiny.log().size(), tiny_before);
  EXPECT_EQ(fetch(url("x.via-set.localhost"), Via::socks5h, core.mixed_port()).status, 200);
  auto micro_before = micro.log().size();
  EXPECT_EQ(fetch(url("kw-micro.localhost"), Via::socks5h, core.mixed_port()).status, 200);
  EXPECT_GT(micro.log().size(), micro_before);
  EXPECT_EQ(fetch(url("127.0.0.1"), Via::socks5, core.mixed_port()).status, 0);  // to the dead node
  std::string reply;
  int fd = open_tunnel(core.mixed_port(), "blocked.localhost:" + std::to_string(origin.port()), &reply);
  EXPECT_NE(reply.find(" 403 "), std::string::npos) << reply;
  ::close(fd);

  // While a tunnel is open, the API names its route: chains end with the rule's target. The
  // requests above are done for their clients, but the core lists a connection until both of
  // its directions have ended: wait for that before opening the tunnel.
  ASSERT_TRUE(kit::testing::poll_until([&] { return core.get("/connections")["connections"].empty(); }, 5s))
      << core.get("/connections");
  fd = open_tunnel(core.mixed_port(), "b.tiny.localhost:" + std::to_string(origin.port()), &reply);
  ASSERT_NE(reply.find(" 200 "), std::string::npos) << reply;
  auto conns = core.get("/connections")["connections"];
  ASSERT_EQ(conns.size(), 1u) << conns;
  EXPECT_EQ(conns[0]["metadata"]["host"], "b.tiny.localhost");
  EXPECT_EQ(conns[0]["chains"], json({"tiny"}));
  EXPECT_EQ(conns[0]["rule"], "domain_suffix=tiny.localhost => route(tiny)");
  ::close(fd);
}

TEST_F(Upstreams, ConnectionTotalsGrowWithTheBytesCarried) {
  json outbounds = nodes();
  outbounds.push_back({{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"micro", "tiny"}}});
  Core core(dir, base_config(outbounds, {{"final", "PROXY"}}));
  core.start();
  auto before = core.get("/connections");
  auto r = fetch(origin.url("/bytes/1048576"), Via::http_connect, core.mixed_port());
  ASSERT_EQ(r.body.size(), 1048576u) << r.error;
  std::string upload(300000, 'u');
  EXPECT_EQ(fetch(origin.url("/post"), Via::socks5, core.mixed_port(), upload).body, "got 300000");
  json after;
  ASSERT_TRUE(kit::testing::poll_until([&] {
    after = core.get("/connections");
    return after["connections"].empty();
  }, 5s));
  EXPECT_GE(after["downloadTotal"].get<std::uint64_t>() - before["downloadTotal"].get<std::uint64_t>(), 1048576u);
  EXPECT_GE(after["uploadTotal"].get<std::uint64_t>() - before["uploadTotal"].get<std::uint64_t>(), 300000u);

  // A live connection lists its chain, the node first and the group last; DELETE ends it.
  std::string reply;
  int fd = open_tunnel(core.mixed_port(), "127.0.0.1:" + std::to_string(origin.port()), &reply);
  ASSERT_NE(reply.find(" 200 "), std::string::npos) << reply;
  auto conns = core.get("/connections")["connections"];
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["chains"], json({"micro", "PROXY"}));
  EXPECT_EQ(conns[0]["rule"], "final");
  EXPECT_EQ(conns[0]["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(core.call("DELETE", "/connections/no-such-id").status, 204);
  EXPECT_EQ(core.call("DELETE", "/connections").status, 204);
  EXPECT_TRUE(closed_within(fd, 5s));
  ::close(fd);
}

TEST_F(Upstreams, UnderTestNothingOutsideLoopbackIsDialed) {
  json c = base_config(nodes(), {{"final", "direct"}});
  c["virelo_test"]["refused_hold_ms"] = 1500;
  Core core(dir, c);
  core.start();
  // 0.0.0.0 is not loopback; if the guard failed it would still only reach this machine.
  std::string reply;
  int fd = open_tunnel(core.mixed_port(), "0.0.0.0:" + std::to_string(origin.port()), nullptr, false);
  ASSERT_TRUE(kit::testing::poll_until([&] { return core.get("/connections")["connections"].size() == 1; }, 5s));  // held, listed
  EXPECT_TRUE(closed_within(fd, 10s));
  ::close(fd);
  EXPECT_EQ(origin.hits(), 0);
  EXPECT_NE(core.output().find("refusing to connect to 0.0.0.0:"), std::string::npos) << core.output();
  // A name that is neither a localhost name nor in the hosts file is refused without a lookup.
  EXPECT_EQ(fetch("http://example.invalid/", Via::socks5h, core.mixed_port()).status, 0);
  EXPECT_NE(core.output().find("example.invalid is not a local name"), std::string::npos);
}

// How the diagnosis' routing check sees a core under test: the sample hosts are refused by
// the guard, without any lookup, but stay listed with the route they would have taken.
TEST_F(Upstreams, HeldRefusalsShowWhereSamplesWouldHaveGone) {
  json outbounds = nodes();
  outbounds.push_back({{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"micro"}}});
  json route = {{"rules", {{{"domain_suffix", "example.com"}, {"outbound", "PROXY"}},
                           {{"domain_suffix", "example.cn"}, {"outbound", "direct"}},
                           {{"domain", "ads.example.net"}, {"action", "reject"}}}},
                {"final", "direct"}};
  json c = base_config(outbounds, route);
  c["virelo_test"]["refused_hold_ms"] = 3000;
  Core core(dir, c);
  core.start();
  auto micro_before = micro.log().size();
  std::vector<int> fds;
  for (const char* host : {"api.example.com:443", "www.example.cn:443", "ads.example.net:443"})
    fds.push_back(open_tunnel(core.mixed_port(), host, nullptr, false));
  json conns;
  ASSERT_TRUE(kit::testing::poll_until([&] {
    conns = core.get("/connections")["connections"];
    return conns.size() == 2;
  }, 5s)) << conns;
  std::map<std::string, json> by_host;
  for (const auto& c : conns) by_host[c["metadata"]["host"]] = c;
  EXPECT_EQ(by_host["api.example.com"]["chains"], json({"micro", "PROXY"}));
  EXPECT_EQ(by_host["api.example.com"]["rule"], "domain_suffix=example.com => route(PROXY)");
  EXPECT_EQ(by_host["www.example.cn"]["chains"], json({"direct"}));
  EXPECT_EQ(micro.log().size(), micro_before);  // nothing reached the upstream
  for (int fd : fds) ::close(fd);
}

TEST_F(Upstreams, AClientLeavingMidTransferDoesNotEndTheCore) {
  Core core(dir, base_config(nodes(), {{"final", "direct"}}));
  core.start();
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    int fd = open_tunnel(core.mixed_port(), "127.0.0.1:" + std::to_string(origin.port()), &reply);
    std::string req = "GET /bytes/33554432 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[1024];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    ::close(fd);  // the core's next writes meet a closed socket
  }
  EXPECT_EQ(fetch(origin.url("/after"), Via::http_connect, core.mixed_port()).body, "origin /after");
  EXPECT_TRUE(core.child().alive());
}

}  // namespace
}  // namespace coretest
