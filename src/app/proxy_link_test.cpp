// The proxy commands through the dispatcher, on the application state: the wiring between the
// application core and proxy control.
#include <cstdlib>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/backend_link.h"
#include "app/proxy_link.h"
#include "backend/testing/testbed.h"
#include "app/test_app.h"
#include "backend/testing/loopback.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"
#include "proxy/connection.h"
#include "standin_root.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;

Json status_of(testing::TestApp& t) {
  auto r = t.call("get_status");
  EXPECT_TRUE(r);
  return r ? Json::parse(r->text) : Json();
}


using kit::testing::poll_until;

TEST(ProxyLink, ConnectWithoutAProfileRejectsAndTheStatusShowsTheError) {
  testing::TestApp t;
  ASSERT_TRUE(t.shell.create_tray({}, ""));
  auto r = t.call("connect");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先导入激活码");
  auto s = status_of(t);
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "请先导入激活码");
  EXPECT_GE(t.shell.tray_updates.size(), 2u);  // the failure rebuilt the tray

  r = t.call("disconnect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "null");
  s = status_of(t);
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["error"], nullptr);
}

TEST(ProxyLink, SetModeWhileDisconnectedOnlySavesIt) {
  testing::TestApp t;
  auto r = t.call("set_mode", {{"mode", "global"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "null");
  EXPECT_EQ(settings_snapshot(t.state()).mode, ProxyMode::global);
  EXPECT_FALSE(t.call("set_mode", {{"mode", "direct"}}));
  EXPECT_EQ(settings_snapshot(t.state()).mode, ProxyMode::global);
}

// A core API on loopback whose first mode switch waits for the test and then fails; later
// switches are taken. GET /configs tells the mode the core runs.
class HeldModeSwitch {
 public:
  HeldModeSwitch()
      : released_(release_.get_future().share()),
        server_([this](const backend::testing::RawRequest& r) { return answer(r); }) {}
  ~HeldModeSwitch() { release(); }

  std::uint16_t port() const { return server_.port(); }
  int patches() const { return patches_.load(); }
  void release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }

 private:
  backend::testing::CannedReply answer(const backend::testing::RawRequest& r) {
    using backend::testing::http_response;
    if (r.method == "PATCH") {
      if (++patches_ == 1) {
        released_.wait();
        return {http_response(500, "Internal Server Error", {}, R"({"message":"busy"})")};
      }
      std::lock_guard lock(mu_);
      mode_ = Json::parse(r.body)["mode"].get<std::string>();
      return {http_response(204, "No Content")};
    }
    std::lock_guard lock(mu_);
    Json configs = {{"mode", mode_}, {"mode-list", {"Rule", "Global"}}};
    return {http_response(200, "OK", {{"Content-Type", "application/json"}}, configs.dump())};
  }

  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> released_flag_{false};
  std::atomic<int> patches_{0};
  std::mutex mu_;
  std::string mode_ = "Rule";
  backend::testing::LoopbackServer server_;
};

TEST(ProxyLink, AFailedModeSwitchPutsTheOldModeBackOnlyWithoutANewerOne) {
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "a newer switch meanwhile" : "alone");
    testing::TestApp t;
    HeldModeSwitch core;
    proxy::mark_connected(t.state().conn, kit::testing::free_port(), core.port(), "secret", false, "1.12.0");
    auto first = std::async(std::launch::async, [&] { return t.call("set_mode", {{"mode", "global"}}); });
    ASSERT_TRUE(poll_until([&] { return core.patches() == 1; }));
    EXPECT_EQ(settings_snapshot(t.state()).mode, ProxyMode::global);
    if (newer) {
      // The same mode again, taken by the core while the first switch still waits.
      auto second = t.call("set_mode", {{"mode", "global"}});
      ASSERT_TRUE(second) << second.error();
    }
    core.release();
    auto r = first.get();
    ASSERT_FALSE(r);
    // Alone, the setting goes back to what the core runs; after the newer switch the core
    // runs Global, and so does the setting.
    const ProxyMode expected = newer ? ProxyMode::global : ProxyMode::rule;
    EXPECT_EQ(settings_snapshot(t.state()).mode, expected);
    auto on_disk = settings_from_text(kit::read_file(t.dir.path() / "settings.json").value());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->mode, expected);
  }
}

// The whole road with the stand-in core (a private copy) and the stand-in networksetup.
TEST(ProxyLink, ConnectAndDisconnectThroughTheCommands) {
  standin::testing::PrivateRoot root;
  ::setenv("VIRELO_MACOS_ROOT", root.dir().c_str(), 1);
  testing::TestApp t;
  ASSERT_TRUE(t.shell.create_tray({}, ""));
  const fs::path program = t.dir.path() / "program";
  fs::create_directories(program);
  fs::copy_file(SING_BOX_PATH, program / "sing-box");
  proxy_handle(t.handle)->program_dir = program;

  Json profile = Json::parse(testing::kValidProfile);
  profile["singbox"]["outbounds"] = Json::array({
      {{"tag", "PROXY"}, {"type", "selector"}, {"outbounds", {"AUTO", "HK-1"}}},
      {{"tag", "AUTO"}, {"type", "urltest"}, {"outbounds", {"HK-1"}}},
      {{"tag", "HK-1"}, {"type", "http"}, {"server", "127.0.0.1"}, {"server_port", 9}},
  });
  profile["singbox"]["virelo_test"] = Json::object();
  backend::CachedProfile cached;
  cached.meta.name = "Test line";
  cached.raw = profile.dump();
  cached.json = profile;
  t.state().profile.set(cached);
  // A port of this test's own (just handed out by the kernel): parallel tests must not race
  // for 17890 and up.
  std::uint16_t own_port = kit::testing::free_port();
  ASSERT_TRUE(update_settings(t.state(), [own_port](Settings& s) -> kit::Status {
    s.mixed_port = own_port;
    return {};
  }));

  auto r = t.call("connect");
  ASSERT_TRUE(r) << r.error();
  auto s = status_of(t);
  EXPECT_EQ(s["phase"], "connected");
  EXPECT_EQ(s["sysproxy"], true);
  EXPECT_GE(s["mixed_port"].get<int>(), own_port);
  // The monitor brings the selection: "PROXY" starts on its first member, "AUTO", using HK-1.
  ASSERT_TRUE(poll_until([&] { return status_of(t)["auto_now"] == "HK-1"; }));
  EXPECT_EQ(status_of(t)["node"], "AUTO");
  // The tray was rebuilt for "connecting" and "connected".
  EXPECT_GE(t.shell.tray_updates.size(), 3u);
  auto services = root.read_state("networksetup.json")["services"];
  ASSERT_TRUE(services.is_array());
  EXPECT_EQ(services[0]["web_proxy"]["enabled"], true);
  EXPECT_EQ(services[0]["web_proxy"]["port"], s["mixed_port"]);

  // While connected the mode goes to the running core; a core that does not take it (this
  // profile has no rule for a global mode) leaves the setting where the core is.
  auto refused = t.call("set_mode", {{"mode", "global"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(内核没有切到 Global：它现在是 Rule，认识的模式是 ["Rule"])");
  EXPECT_EQ(settings_snapshot(t.state()).mode, ProxyMode::rule);
  ASSERT_TRUE(t.call("set_mode", {{"mode", "rule"}}));

  r = t.call("disconnect");
  ASSERT_TRUE(r);
  s = status_of(t);
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["sysproxy"], false);
  services = root.read_state("networksetup.json")["services"];
  EXPECT_EQ(services[0]["web_proxy"]["enabled"], false);
  EXPECT_FALSE(fs::exists(t.dir.path() / "sysproxy.on"));
  ::unsetenv("VIRELO_MACOS_ROOT");
}

// The backend's commands on the real connection: an import with auto-connect on brings the
// stand-in core up; a sync answered 403 takes it down and records the reason.
TEST(BackendLink, ImportConnectsAndABlockedSyncDisconnects) {
  standin::testing::PrivateRoot root;
  ::setenv("VIRELO_MACOS_ROOT", root.dir().c_str(), 1);
  auto tb = backend::testing::Testbed::start();
  ASSERT_TRUE(tb) << tb.error().chain();
  (*tb)->set_profile({{"merge", {{"singbox", {{"virelo_test", Json::object()}}}}}});
  testing::TestApp t;
  ASSERT_TRUE(t.shell.create_tray({}, ""));
  const fs::path program = t.dir.path() / "program";
  fs::create_directories(program);
  fs::copy_file(SING_BOX_PATH, program / "sing-box");
  proxy_handle(t.handle)->program_dir = program;
  std::uint16_t own_port = kit::testing::free_port();
  ASSERT_TRUE(update_settings(t.state(), [own_port](Settings& s) -> kit::Status {
    s.mixed_port = own_port;
    return {};
  }));

  auto imported = t.call("import_code", {{"code", (*tb)->info().code}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(Json::parse(imported->text)["user_id"], "u-1001");
  ASSERT_TRUE(poll_until([&] { return status_of(t)["phase"] == "connected"; }, 20s)) << status_of(t).dump();
  EXPECT_EQ(status_of(t)["syncing"], false);

  (*tb)->change_account({{"blocked", "disabled"}});
  auto synced = t.call("sync_now");
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(Json::parse(synced->text)["meta"]["blocked_reason"], "disabled");
  auto s = status_of(t);
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["profile"]["blocked_reason"], "disabled");
  EXPECT_FALSE(fs::exists(t.dir.path() / "sysproxy.on"));
  auto again = t.call("connect");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "账号已被停用，请联系管理员");

  ASSERT_TRUE(t.call("logout"));
  for (const char* f : {"account.json", "profile.json", "profile.meta.json", "config.json"})
    EXPECT_FALSE(fs::exists(t.dir.path() / f)) << f;
  EXPECT_EQ(status_of(t)["has_profile"], false);
  ::unsetenv("VIRELO_MACOS_ROOT");
}

}  // namespace
}  // namespace app
