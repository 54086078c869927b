#include "app/status.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_app.h"

#ifndef VIRELO_APP_TESTDATA
#error "VIRELO_APP_TESTDATA must name the test data folder"
#endif

namespace app {
namespace {

using testing::TestApp;

// The fixture as compact text, members in file order.
std::string fixture(const char* name) {
  std::ifstream in(std::filesystem::path(VIRELO_APP_TESTDATA) / name);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  return OrderedJson::parse(text).dump();
}

TEST(Status, FreshStartMatchesTheFixture) {
  TestApp t;
  auto r = t.call("get_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, fixture("status_fresh.json"));
}

TEST(Status, ConnectedTunWithProfileMatchesTheFixture) {
  TestApp t;
  auto& st = t.state();
  st.settings.with([](Settings& s) {
    s.mode = ProxyMode::global;
    s.tun = true;
  });
  backend::ProfileMeta meta;
  meta.name = "Test line";
  meta.user_id = "u-7";
  meta.expires_at = "2030-01-01T00:00:00Z";
  meta.last_sync = 1700000000;
  meta.update_interval = 600;
  meta.endpoints = {"https://api.example"};
  meta.node_count = 2;
  meta.latest_version = "1.5.0";
  meta.min_version = "1.4.10";
  st.profile.set(backend::CachedProfile{meta, "{}", kit::Json::object()});
  st.conn.with([](proxy::ConnectionState& c) {
    c.phase = proxy::ConnectionPhase::connected;
    c.node = "AUTO";
    c.auto_now = "JP-2";
    c.nodes = {{"HK-1", 120}, {"JP-2", std::nullopt}};
    c.up_speed = 1024;
    c.down_speed = 4096;
    c.up_total = UINT64_MAX;
    c.down_total = 99;
    c.mixed_port = 17891;
    c.api_secret = "never-reported";
    c.core_version = "sing-box 1.9.0";
    c.syncing = true;
    c.tun_active = true;
    c.service = {true, true, "1.1.1", true, false};
  });
  st.update.with([](UpdateStatus& u) {
    u.available = true;
    u.version = "1.5.0";
    u.notes = "修复";
    u.date = "2024-01-01 9:00:00.5 +00:00:00";
    u.installing = true;
    u.stage = "download";
    u.downloaded = 512;
    u.total = 2048;
  });
  std::string reply = status_reply(st, "1.4.2");
  EXPECT_EQ(reply, fixture("status_connected.json"));
  EXPECT_EQ(reply.find("never-reported"), std::string::npos);
}

TEST(Status, ErrorPhaseAndPortFallback) {
  TestApp t;
  t.state().settings.with([](Settings& s) { s.mixed_port = 18080; });
  t.state().conn.with([](proxy::ConnectionState& c) {
    c.phase = proxy::ConnectionPhase::error;
    c.error = "内核启动失败";
  });
  auto j = kit::Json::parse(status_reply(t.state(), "1.1.1"));
  EXPECT_EQ(j["phase"], "error");
  EXPECT_EQ(j["error"], "内核启动失败");
  EXPECT_EQ(j["mixed_port"], 18080) << "port 0 in the connection reports the setting";
}

TEST(Status, VersionTriples) {
  using T = std::array<std::uint64_t, 3>;
  struct Case {
    const char* text;
    std::optional<T> want;
  } cases[] = {
      {"1.2.3", T{1, 2, 3}},
      {" 1.2.3-beta.1\t", T{1, 2, 3}},
      {"\u3000" "1.2.3" "\u00a0", T{1, 2, 3}},
      {"+1.+2.+3", T{1, 2, 3}},
      {"1.10.0", T{1, 10, 0}},
      {"18446744073709551615.0.0", T{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << "[" << c.text << "]";
}

TEST(Status, OutdatedCheck) {
  struct Case {
    const char* app;
    std::optional<std::string> min;
    bool outdated;
  } cases[] = {
      {"1.4.2", "1.4.10", true},  {"1.4.2", "1.4.2-rc1", false}, {"1.4.2", "1.4", false},
      {"1.4.2", "", false},       {"1.4.2", std::nullopt, false}, {"1.10.0", "1.9.9", false},
      {"1.9.9", "1.10.0", true},  {"2.0.0", "1.99.99", false},    {"1.4.2", "1.4.2", false},
      {"bad", "9.9.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_outdated(c.app, c.min), c.outdated) << c.app << " vs " << c.min.value_or("none");
}

}  // namespace
}  // namespace app
