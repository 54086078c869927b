#include "app/tray.h"

#include <gtest/gtest.h>

#include "kit/fs.h"
#include "kit/testing/testing.h"
#include "test_app.h"

namespace app {
namespace {

using proxy::ConnectionPhase;
using testing::FakeShell;
using testing::TestApp;

// The menu as the user sees it: one line per item, "-" for separators, "(disabled)" and "[x]"
// marks.
std::vector<std::string> render(const TrayMenu& m) {
  std::vector<std::string> out;
  for (const auto& i : m.items) {
    if (i.kind == TrayItem::Kind::separator) {
      out.push_back("-");
      continue;
    }
    std::string line = i.id + ": " + i.text;
    if (i.kind == TrayItem::Kind::check) line += i.checked ? " [x]" : " [ ]";
    if (!i.enabled) line += " (disabled)";
    out.push_back(line);
  }
  return out;
}

void set_conn(AppState& st, ConnectionPhase phase, std::optional<std::string> node = std::nullopt,
              std::optional<std::string> auto_now = std::nullopt) {
  st.conn.with([&](proxy::ConnectionState& c) {
    c.phase = phase;
    c.node = node;
    c.auto_now = auto_now;
  });
}

struct PhaseCase {
  const char* name;
  ConnectionPhase phase;
  std::optional<std::string> node, auto_now;
  bool tun;
  ProxyMode mode;
  std::vector<std::string> menu;
  std::string tooltip;
};
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class TrayPerPhase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(TrayPerPhase, MenuAndTooltipThroughTheShell) {
  const auto& c = GetParam();
  TestApp t;
  ASSERT_TRUE(t.shell.create_tray(TrayMenu{}, ""));
  t.state().settings.with([&](Settings& s) {
    s.tun = c.tun;
    s.mode = c.mode;
  });
  set_conn(t.state(), c.phase, c.node, c.auto_now);
  refresh_tray(t.handle);
  auto tray = t.shell.tray_snapshot();
  ASSERT_TRUE(tray);
  EXPECT_EQ(render(tray->menu), c.menu);
  EXPECT_EQ(tray->tooltip, c.tooltip);
}

std::vector<std::string> menu(std::string header, std::string toggle, bool rule_checked) {
  return {"header: " + header + " (disabled)", "-", "toggle: " + toggle, "-",
          std::string("mode_rule: 智能分流") + (rule_checked ? " [x]" : " [ ]"),
          std::string("mode_global: 全局代理") + (rule_checked ? " [ ]" : " [x]"), "-", "show: 打开 维洛通Virelo",
          "quit: 退出"};
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TrayPerPhase,
    ::testing::Values(
        PhaseCase{"idle", ConnectionPhase::idle, {}, {}, false, ProxyMode::rule, menu("未连接", "连接", true), "Virelo · 未连接"},
        PhaseCase{"connecting", ConnectionPhase::connecting, {}, {}, false, ProxyMode::rule,
                  menu("连接中…", "连接中… (disabled)", true), "Virelo · 连接中…"},
        PhaseCase{"connected_sysproxy_node", ConnectionPhase::connected, "HK-1", {}, false, ProxyMode::rule,
                  menu("已连接 · 系统代理 · HK-1", "断开连接", true), "Virelo · 已连接 · 系统代理 · HK-1"},
        PhaseCase{"connected_tun_auto", ConnectionPhase::connected, "AUTO", "JP-2", true, ProxyMode::global,
                  menu("已连接 · TUN · 自动 · JP-2", "断开连接", false), "Virelo · 已连接 · TUN · 自动 · JP-2"},
        PhaseCase{"connected_tun_auto_unknown", ConnectionPhase::connected, "AUTO", {}, true, ProxyMode::rule,
                  menu("已连接 · TUN · 自动选择", "断开连接", true), "Virelo · 已连接 · TUN · 自动选择"},
        PhaseCase{"connected_no_node", ConnectionPhase::connected, {}, {}, false, ProxyMode::rule,
                  menu("已连接 · 系统代理", "断开连接", true), "Virelo · 已连接 · 系统代理"},
        PhaseCase{"disconnecting", ConnectionPhase::disconnecting, "HK-1", {}, false, ProxyMode::global,
                  menu("断开中…", "断开中… (disabled)", false), "Virelo · 断开中…"},
        PhaseCase{"error", ConnectionPhase::error, {}, {}, false, ProxyMode::rule, menu("连接失败", "连接", true),
                  "Virelo · 连接失败"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tray, RefreshWithoutIconDoesNothing) {
  TestApp t;
  refresh_tray(t.handle);
  EXPECT_FALSE(t.shell.tray_snapshot());
  EXPECT_TRUE(t.shell.tray_updates.empty());
}

using kit::testing::poll_until;

TEST(Tray, ModeItemsStoreTheModeAndRebuild) {
  TestApp t;
  ASSERT_TRUE(t.shell.create_tray(TrayMenu{}, ""));
  on_tray_menu(t.handle, "mode_global");
  ASSERT_TRUE(poll_until([&] {
    auto tray = t.shell.tray_snapshot();
    return tray && !tray->menu.items.empty() && tray->menu.items[5].checked;
  }));
  EXPECT_EQ(settings_snapshot(t.state()).mode, ProxyMode::global);
  EXPECT_FALSE(t.shell.tray_snapshot()->menu.items[4].checked);
  auto on_disk = settings_from_text(kit::read_file(t.dir.path() / "settings.json").value());
  EXPECT_EQ(on_disk->mode, ProxyMode::global);

  on_tray_menu(t.handle, "mode_rule");
  ASSERT_TRUE(poll_until([&] { return settings_snapshot(t.state()).mode == ProxyMode::rule; }));
}

TEST(Tray, FailedModeSwitchStillRebuildsWithTheStoredMode) {
  TestApp t;
  ASSERT_TRUE(t.shell.create_tray(TrayMenu{}, ""));
  std::filesystem::create_directory(t.dir.path() / "settings.json");  // saving fails
  auto before = t.shell.tray_updates.size();
  on_tray_menu(t.handle, "mode_global");
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard l(t.shell.mu);
    return t.shell.tray_updates.size() > before;
  }));
  EXPECT_EQ(settings_snapshot(t.state()).mode, ProxyMode::rule);
  EXPECT_TRUE(t.shell.tray_snapshot()->menu.items[4].checked);
}

TEST(Tray, ToggleWhileASequenceRunsDoesNothing) {
  TestApp t;
  for (auto phase : {ConnectionPhase::connecting, ConnectionPhase::disconnecting}) {
    set_conn(t.state(), phase);
    std::promise<void> done;
    auto task = [&]() -> kit::asio::awaitable<void> {
      co_await tray_toggle(t.handle);
      done.set_value();
    };
    t.runtime.spawn(task());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(t.state().conn.snapshot().phase, phase);
  }
}

TEST(Tray, ShowAndQuitItems) {
  TestApp t;
  t.shell.windows["main"].visible = false;
  on_tray_menu(t.handle, "show");
  EXPECT_TRUE(t.shell.windows["main"].visible);
  on_tray_menu(t.handle, "header");
  EXPECT_FALSE(t.shell.exit_code);
  on_tray_menu(t.handle, "quit");
  EXPECT_EQ(t.shell.exit_code, 0);
}

TEST(Tray, Labels) {
  EXPECT_EQ(node_label(std::nullopt, "JP"), std::nullopt);
  EXPECT_EQ(node_label("AUTO", std::nullopt), "自动选择");
  EXPECT_EQ(node_label("AUTO", "JP-2"), "自动 · JP-2");
  EXPECT_EQ(node_label("auto", "JP-2"), "auto") << "only the exact group name";
  EXPECT_EQ(status_label(ConnectionPhase::connected, std::nullopt, true), "已连接 · TUN");
}

}  // namespace
}  // namespace app
