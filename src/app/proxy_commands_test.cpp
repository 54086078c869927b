// The commands of the service installation (also the assistant's wake-up switch), the
// diagnosis and the start-up tasks through the dispatcher and the application state. Nothing here leaves loopback: the diagnosis runs
// unconnected (it stops after the profile lines), and the root command is a script of the test
// run through the stand-in osascript of a private root.
#include "app/proxy_link.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/proxy_link.h"
#include "app/test_app.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"
#include "proxy/proxy.h"
#include "standin_root.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;

using kit::testing::poll_until;

// A private stand-in root, a private (empty) service directory, and a program directory whose
// `virelo-service` is a script that records its arguments.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VIRELO_MACOS_ROOT", root_.dir().c_str(), 1);
    ::setenv("VIRELO_SERVICE_DIR", (dir_.path() / "service").c_str(), 1);
    fs::create_directories(program_);
    {
      std::ofstream script(program_ / "virelo-service");
      script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_.path() / "args").string() << "'\n";
    }
    fs::permissions(program_ / "virelo-service", fs::perms(0755));
    std::ofstream(program_ / "sing-box") << "";
    proxy_handle(t_.handle)->program_dir = program_;
  }
  void TearDown() override {
    ::unsetenv("VIRELO_MACOS_ROOT");
    ::unsetenv("VIRELO_SERVICE_DIR");
  }

  kit::testing::TempDir dir_;
  fs::path program_ = dir_.path() / "program";
  standin::testing::PrivateRoot root_;
  testing::TestApp t_;
};

TEST_F(ServiceCommands, UninstallRemovesTheServiceTurnsTunOffAndClearsTheStatus) {
  Settings s = settings_snapshot(t_.state());
  s.tun = true;
  ASSERT_TRUE(save_settings(t_.state(), s));
  t_.state().conn.with([](proxy::ConnectionState& c) { c.service = proxy::ServiceStatus{true, true, "1.1.1", false, false}; });

  auto r = t_.call("uninstall_service");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "null");
  EXPECT_EQ(kit::read_file(dir_.path() / "args").value_or(""), "uninstall\n");
  EXPECT_FALSE(settings_snapshot(t_.state()).tun);
  EXPECT_NE(kit::read_file(t_.dir.path() / "settings.json").value_or("").find("\"tun\": false"), std::string::npos);
  EXPECT_EQ(t_.state().conn.snapshot().service, proxy::ServiceStatus{});
}

TEST_F(ServiceCommands, CancelledPromptsChangeNothing) {
  root_.set_faults(Json::array({{{"tool", "osascript"}, {"verb", "do shell script"}, {"cancel", true}}}));
  Settings s = settings_snapshot(t_.state());
  s.tun = true;
  ASSERT_TRUE(save_settings(t_.state(), s));
  t_.state().conn.with([](proxy::ConnectionState& c) { c.service.installed = true; });

  auto u = t_.call("uninstall_service");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "已取消授权");
  EXPECT_TRUE(settings_snapshot(t_.state()).tun);
  EXPECT_TRUE(t_.state().conn.snapshot().service.installed);

  auto i = t_.call("install_service");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error(), "已取消授权");
  EXPECT_FALSE(fs::exists(dir_.path() / "args"));
}

// The assistant's wake-up switch installs the service through the application's proxy link:
// the stand-in administrator prompt, and the error chain as the front end reads it.
TEST_F(ServiceCommands, TheAssistantsWakeInstallAnswersTheWholeChain) {
  root_.set_faults(Json::array({{{"tool", "osascript"}, {"verb", "do shell script"}, {"cancel", true}}}));
  auto cancelled = t_.call("assistant_wake_install");
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().find("取消"), std::string::npos) << cancelled.error();

  fs::remove(program_ / "sing-box");
  auto missing = t_.call("assistant_wake_install");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("缺少文件 ")) << missing.error();
  EXPECT_NE(missing.error().find("sing-box"), std::string::npos) << missing.error();
}

TEST(DiagnosisCommand, UnconnectedWithoutAProfile) {
  testing::TestApp t;
  auto r = t.call("run_diagnostics");
  ASSERT_TRUE(r) << r.error();
  Json j = Json::parse(r->text);
  EXPECT_EQ(j["overall"], "fail");
  EXPECT_EQ(j["summary"], "未连接，后面的检查都跳过了");
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["label"], "配置");
  EXPECT_EQ(j["items"][1]["label"], "连接");
  EXPECT_EQ(j["nodes"], Json::array());
  EXPECT_EQ(j["routes"], Json::array());
  EXPECT_TRUE(r->text.starts_with(R"({"overall":"fail","summary":)")) << "members in their declared order";
}

// The start-up tasks: a stale session is cleared when no service is installed, and the first
// status (all false) is stored.
TEST(StartupTasks, StaleSessionClearedAndStatusStored) {
  kit::testing::TempDir service_dir;
  ::setenv("VIRELO_SERVICE_DIR", (service_dir.path() / "none").c_str(), 1);
  testing::TestApp t;
  t.state().conn.with([](proxy::ConnectionState& c) { c.service.installed = true; });
  std::ofstream(t.dir.path() / "session.json") << R"({"api_port": 1, "api_secret": "s", "mixed_port": 2})";
  start_service_status_poll(t.handle);
  start_startup_connect(t.handle, /*auto_connect=*/false);
  EXPECT_TRUE(poll_until([&] { return !fs::exists(t.dir.path() / "session.json"); }));
  EXPECT_TRUE(poll_until([&] { return t.state().conn.snapshot().service == proxy::ServiceStatus{}; }));
  EXPECT_EQ(t.state().conn.snapshot().phase, proxy::ConnectionPhase::idle);
  ::unsetenv("VIRELO_SERVICE_DIR");
}

}  // namespace
}  // namespace app
