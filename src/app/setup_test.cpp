#include "app/setup.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/memory_credentials.h"
#include "fake_shell.h"
#include "kit/clock.h"
#include "kit/testing/testing.h"
#include "kit/testing/log_capture.h"
#include "test_profiles.h"

namespace app {
namespace {

using kit::testing::CaptureLogger;
using testing::FakeShell;

context::AppContext test_context() {
  context::AppContext ctx;
  ctx.config.product_name = "Virelo";
  ctx.config.version = "1.1.1";
  ctx.config.identifier = "com.virelo.desktop";
  ctx.package.version = "1.1.1";
  return ctx;
}

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : runtime(1, 1), ctx(test_context()) { CaptureLogger::get().clear(); }
  ~SetupTest() override {
    if (started.assistant_tick) started.assistant_tick->request_stop();
    runtime.shutdown();
  }

  SetupInputs inputs(std::vector<std::string> args = {"/opt/virelo-desktop"}) {
    SetupInputs in{shell, runtime, ctx};
    in.args = std::move(args);
    in.credentials = store;
    in.profile_checks = testing::profile_checks();
    in.data_dir = data_dir;
    in.clock = &clock;
    in.install_logger = false;
    return in;
  }
  kit::Status run(std::vector<std::string> args = {"/opt/virelo-desktop"}) {
    auto r = setup(inputs(std::move(args)));
    if (!r) return kit::fail(r.error());
    started = std::move(*r);
    return {};
  }

  kit::testing::TempDir dir;
  std::filesystem::path data_dir = dir.path() / "Application Support" / "com.virelo.desktop";
  FakeShell shell;
  kit::Runtime runtime;
  kit::FakeClock clock;
  context::AppContext ctx;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  Started started;
};

TEST_F(SetupTest, CreatesAPrivateDataDirectoryAndLogsTheStart) {
  ASSERT_TRUE(run());
  struct stat sb{};
  ASSERT_EQ(::stat(data_dir.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  auto lines = CaptureLogger::get().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "INFO virelo_desktop_lib Virelo 1.1.1 starting, data dir " + data_dir.string());
  ASSERT_TRUE(started.app);
  EXPECT_EQ(started.app->state->data_dir, data_dir);
  EXPECT_EQ(started.app->info.version, "1.1.1");
}

TEST_F(SetupTest, DataDirectoryThatCannotBeCreatedStopsTheStart) {
  std::filesystem::create_directories(data_dir.parent_path());
  std::ofstream(data_dir) << "a file in the way";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("无法创建数据目录"), std::string::npos) << r.error().chain();
  EXPECT_FALSE(shell.tray_snapshot());
}

TEST_F(SetupTest, UnresolvableDataDirectoryStopsTheStart) {
  ctx.config.identifier.clear();
  auto in = inputs();
  in.data_dir.reset();
  auto r = setup(std::move(in));
  ASSERT_FALSE(r);
}

TEST_F(SetupTest, DefaultDataDirectoryFollowsXdgDataHome) {
  auto xdg = dir.path() / "xdg";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  auto in = inputs();
  in.data_dir.reset();
  auto r = setup(std::move(in));
  ASSERT_TRUE(r) << r.error().chain();
  started = std::move(*r);
  EXPECT_EQ(started.app->state->data_dir, xdg / "com.virelo.desktop");
  EXPECT_TRUE(std::filesystem::is_directory(xdg / "com.virelo.desktop"));
}

TEST_F(SetupTest, LoadsTheStateFromTheDataDirectory) {
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "settings.json") << R"({"mode": "global", "mixed_port": 18888})";
  store->put("sk-1");
  ASSERT_TRUE(run());
  auto s = settings_snapshot(*started.app->state);
  EXPECT_EQ(s.mode, ProxyMode::global);
  EXPECT_EQ(s.mixed_port, 18888);
  // The key is read off the start-up path, so it arrives a little later.
  EXPECT_TRUE(kit::testing::poll_until(
      [&] { return settings_snapshot(*started.app->state).assistant.api_key == "sk-1"; }));
}

TEST_F(SetupTest, CreatesTheTrayWithTheIdleMenu) {
  ASSERT_TRUE(run());
  auto tray = shell.tray_snapshot();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Virelo · 未连接");
  ASSERT_EQ(tray->menu.items.size(), 9u);
  EXPECT_EQ(tray->menu.items[0].text, "未连接");
  EXPECT_EQ(tray->menu.items[2].text, "连接");
  EXPECT_TRUE(tray->menu.items[4].checked);
}

TEST_F(SetupTest, TrayThatCannotBeBuiltStopsTheStart) {
  shell.refuse_tray = true;
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法创建托盘图标");
}

struct LaunchCase {
  const char* name;
  std::vector<std::string> args;
  bool hidden_first;                      // "hide main" was called
  std::optional<std::string> session_id;  // the session path ran for this id
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class LaunchArgs : public SetupTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchArgs, HideAndSessionPath) {
  const auto& c = GetParam();
  std::vector<std::string> args = {"/opt/virelo-desktop"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ASSERT_TRUE(run(args));
  auto calls = shell.calls_snapshot();
  bool hid = std::find(calls.begin(), calls.end(), "hide main") != calls.end();
  EXPECT_EQ(hid, c.hidden_first);
  // The session path looks for the conversation on the blocking pool; there is none here, so
  // it logs and falls back to the main window.
  auto session_path = [&] {
    for (const auto& l : CaptureLogger::get().lines())
      if (c.session_id && l.find("session window " + *c.session_id + ": 没有这个会话") != std::string::npos) return true;
    return false;
  };
  if (c.session_id) {
    EXPECT_TRUE(kit::testing::poll_until([&] { return session_path() && shell.window_visible("main"); }));
  } else {
    EXPECT_FALSE(session_path());
    EXPECT_EQ(shell.window_visible("main"), !c.hidden_first);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchArgs,
    ::testing::Values(LaunchCase{"none", {}, false, std::nullopt},
                      LaunchCase{"minimized", {"--minimized"}, true, std::nullopt},
                      LaunchCase{"session_next_arg", {"--session", "abc"}, true, "abc"},
                      LaunchCase{"session_equals", {"--session=abc_DEF-1"}, true, "abc_DEF-1"},
                      LaunchCase{"session_last", {"--minimized", "--session"}, true, std::nullopt},
                      LaunchCase{"session_last_not_minimized", {"--session"}, false, std::nullopt},
                      LaunchCase{"session_equals_empty", {"--session="}, false, std::nullopt},
                      LaunchCase{"session_with_slash", {"--session", "a/b", "--minimized"}, true, std::nullopt},
                      LaunchCase{"session_takes_minimized_as_id", {"--session", "--minimized"}, true, "--minimized"},
                      LaunchCase{"session_and_minimized", {"--session", "abc", "--minimized"}, true, "abc"},
                      LaunchCase{"session_65_chars", {"--session", std::string(65, 'a')}, false, std::nullopt},
                      LaunchCase{"session_prefix_only", {"--sessionabc"}, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, AutoConnectFlag) {
  constexpr const char* kAccount = R"({"token": "t"})";
  struct Case {
    const char* name;
    const char* settings;
    const char* meta;  // nullptr: no profile
    bool flag;
  } cases[] = {
      {"on_with_profile", R"({})", R"({"name": "x"})", true},
      {"on_blocked", R"({})", R"({"name": "x", "blocked_reason": "expired"})", false},
      {"on_no_profile", R"({})", nullptr, false},
      {"off_with_profile", R"({"auto_connect": false})", R"({"name": "x"})", false},
  };
  for (const auto& c : cases) {
    kit::testing::TempDir d;
    std::ofstream(d.path() / "settings.json") << c.settings;
    std::ofstream(d.path() / "account.json") << kAccount;
    if (c.meta) {
      std::ofstream(d.path() / "profile.json") << testing::kValidProfile;
      std::ofstream(d.path() / "profile.meta.json") << c.meta;
    }
    auto st = load_app_state(d.path(), std::make_shared<LogRing>(), store, testing::profile_checks());
    EXPECT_EQ(auto_connect_flag(*st), c.flag) << c.name;
  }
}

TEST_F(SetupTest, FirstAssistantTickComesAfterThirtySeconds) {
  ASSERT_TRUE(run());
  auto ticks = [&] {
    auto ev = shell.events_snapshot();
    return std::count(ev.begin(), ev.end(), FakeShell::Event{"", "assistant://tick", "null"});
  };
  EXPECT_EQ(ticks(), 0);
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(ticks(), 0);
  clock.advance(std::chrono::seconds(1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ticks() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ticks(), 1);
  // The next tick has its fixed time, 30 s on, however soon the clock is advanced.
  clock.advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks(), 1);
  clock.advance(std::chrono::seconds(1));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ticks() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ticks(), 2);
}

}  // namespace
}  // namespace app
