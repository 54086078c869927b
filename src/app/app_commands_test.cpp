/*
 * Runs the application's commands by name against a TestApp built afresh in each test, and checks
 * both the answer and what the call left behind. The answer is compared as exact JSON text or as
 * the exact error. The effects are read from the settings in memory, settings.json in the test's
 * directory, the key store and the test shell, which records the calls made on it. Settings tests
 * send a whole settings object with a few members changed, as the front end does. Within one test
 * the shell's records pile up, so tests with several steps clear them or count on the earlier
 * entries.
 */
#include "app/app_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_app.h"

namespace app {
namespace {

using testing::TestApp;

// Turns a raw string literal into the arguments for a call, so nested or boolean JSON can be
// written as the front end would send it.
kit::Json J(const char* text) { return kit::Json::parse(text); }

using kit::testing::slurp;

// Both sides go through settings_for_front_end, so this holds the command to the default Settings
// without fixing what any default is.
TEST(GetSettings, FirstStartAnswersTheDefaults) {
  TestApp t;
  auto r = t.call("get_settings");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, settings_for_front_end(Settings{}).dump());
}

// The key is put straight into memory, bypassing the save. The first check finds it under any
// member of the reply; the second demands that the member still exists as an empty string, so
// leaving it out would fail too.
TEST(GetSettings, NeverRevealsTheKey) {
  TestApp t;
  t.state().settings.with([](Settings& s) { s.assistant.api_key = "sk-secret"; });
  auto r = t.call("get_settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(kit::Json::parse(r->text)["assistant"]["api_key"], "");
}

// The reply carries a blank api_key, so the object sent back has a blank one as well. That blank
// must mean "unchanged" and not "erase": "sk-stored" goes in, "" comes back from the front end,
// and memory and store must both still hold "sk-stored".
TEST(SetSettings, RoundTripKeepsTheStoredKey) {
  TestApp t;
  t.store->put("sk-stored");
  ASSERT_TRUE(save_settings(t.state(), [] {
    Settings s;
    s.assistant.api_key = "sk-stored";
    return s;
  }()));
  // The settings screen reads, changes one member and sends the whole object back.
  auto got = t.call("get_settings");
  ASSERT_TRUE(got);
  auto obj = kit::Json::parse(got->text);
  obj["mode"] = "global";
  obj["computer"]["pointer"] = false;
  auto r = t.call("set_settings", kit::Json{{"settings", obj}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "null");
  auto now = settings_snapshot(t.state());
  EXPECT_EQ(now.mode, ProxyMode::global);
  EXPECT_FALSE(now.computer.pointer);
  EXPECT_EQ(now.assistant.api_key, "sk-stored");
  EXPECT_EQ(t.store->get(), "sk-stored");
  // The file is read separately because it must differ from memory: the new mode is written, while
  // the key is left blank on disk.
  auto on_disk = settings_from_text(slurp(t.dir.path() / "settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->mode, ProxyMode::global);
  EXPECT_EQ(on_disk->assistant.api_key, "");
}

// The counterpart of the blank key: a filled one replaces what the store holds. The raw file text
// is searched, so the key would be found under whatever member it had been written.
TEST(SetSettings, NewKeyGoesToTheStore) {
  TestApp t;
  auto obj = kit::Json::parse(settings_for_front_end(Settings{}).dump());
  obj["assistant"]["api_key"] = "sk-new";
  ASSERT_TRUE(t.call("set_settings", kit::Json{{"settings", obj}}));
  EXPECT_EQ(t.store->get(), "sk-new");
  EXPECT_EQ(slurp(t.dir.path() / "settings.json").find("sk-new"), std::string::npos);
}

// The rows share one application and run in order, so each refused row expects the port left by
// the row before it. After 20000 is accepted, 80, 1 and 1023 must all leave 20000 in place; moving
// a row means working out the stored column again.
TEST(SetSettings, PortsBelow1024AreRefusedAndZeroIsKept) {
  TestApp t;
  struct Case {
    int sent;
    const char* error;   // empty: accepted
    int stored;          // the setting afterwards
  } cases[] = {
      {20000, "", 20000},
      {80, "本地端口必须在 1024 到 65535 之间：80", 20000},
      {1, "本地端口必须在 1024 到 65535 之间：1", 20000},
      {1023, "本地端口必须在 1024 到 65535 之间：1023", 20000},
      {1024, "", 1024},
      {65535, "", 65535},
      {0, "", 0},  // searched from the default port when connecting
  };
  for (const auto& c : cases) {
    // Starts from the settings as they now stand, so a row changes only the port and the launch
    // flag.
    auto obj = kit::Json::parse(settings_for_front_end(settings_snapshot(t.state())).dump());
    obj["mixed_port"] = c.sent;
    // Flipping the flag gives a refused call something to leak. The accepted 20000 row flips it,
    // then the row for 80 asks for the opposite, and shell and settings must both keep the earlier
    // value.
    obj["autostart"] = !obj["autostart"].get<bool>();
    auto r = t.call("set_settings", kit::Json{{"settings", obj}});
    if (*c.error) {
      ASSERT_FALSE(r) << c.sent;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.sent << ": " << r.error();
    }
    EXPECT_EQ(settings_snapshot(t.state()).mixed_port, c.stored) << c.sent;
    // The parsed file is dereferenced unchecked, which relies on the first row being accepted: a
    // fresh application has no settings.json until a save succeeds.
    EXPECT_EQ(settings_from_text(slurp(t.dir.path() / "settings.json"))->mixed_port, c.stored) << c.sent;
    // A refused call changes nothing else either: launch at login stays as saved.
    EXPECT_EQ(t.shell.autostart, settings_snapshot(t.state()).autostart) << c.sent;
  }
}

// The same object is sent twice with autostart true. Only the first call is a change from the
// saved value, so the shell's record must hold one entry even though the second call saves a new
// mode.
TEST(SetSettings, AutostartAppliedThroughTheShell) {
  TestApp t;
  auto obj = kit::Json::parse(settings_for_front_end(Settings{}).dump());
  obj["autostart"] = true;
  ASSERT_TRUE(t.call("set_settings", kit::Json{{"settings", obj}}));
  EXPECT_TRUE(t.shell.autostart);
  EXPECT_TRUE(settings_snapshot(t.state()).autostart);
  // Unchanged autostart is not applied again.
  obj["mode"] = "global";
  ASSERT_TRUE(t.call("set_settings", kit::Json{{"settings", obj}}));
  EXPECT_EQ(std::count(t.shell.calls.begin(), t.shell.calls.end(), "set_autostart true"), 1);
}

// The shell is asked before anything is saved, so its refusal must leave the old mode in memory
// and no file at all. The error is the command's own prefix followed by the shell's text.
TEST(SetSettings, AutostartRefusedSavesNothing) {
  TestApp t;
  t.shell.refuse_autostart = true;
  auto obj = kit::Json::parse(settings_for_front_end(Settings{}).dump());
  obj["autostart"] = true;
  // Keeps the TUN check out of the way, so the refusal can come only from the launch setting.
  obj["tun"] = false;
  obj["mode"] = "global";
  auto r = t.call("set_settings", kit::Json{{"settings", obj}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "设置开机启动失败：login item refused");
  EXPECT_EQ(settings_snapshot(t.state()).mode, ProxyMode::rule);
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "settings.json"));
}

// Two changes are requested and the TUN one cannot be met. Its check has to come before the shell
// is called, otherwise a rejected call would still have changed launch at login.
TEST(SetSettings, TunWithoutServiceIsRefusedBeforeAutostartChanges) {
  TestApp t;
  auto obj = kit::Json::parse(settings_for_front_end(Settings{}).dump());
  obj["autostart"] = true;
  obj["tun"] = true;
  auto r = t.call("set_settings", kit::Json{{"settings", obj}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TUN 模式需要先安装系统服务");
  EXPECT_FALSE(t.shell.autostart) << "launch at login untouched";
  EXPECT_FALSE(settings_snapshot(t.state()).tun);
}

// The shell agrees here and the save fails afterwards, so the command has to put launch at login
// back. A directory standing at the file's path makes the final rename fail, while the steps
// before it can still succeed.
TEST(SetSettings, FailedSaveUndoesTheAutostartChange) {
  TestApp t;
  std::filesystem::create_directory(t.dir.path() / "settings.json");  // the rename fails
  auto obj = kit::Json::parse(settings_for_front_end(Settings{}).dump());
  obj["autostart"] = true;
  auto r = t.call("set_settings", kit::Json{{"settings", obj}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_FALSE(t.shell.autostart);
  EXPECT_FALSE(settings_snapshot(t.state()).autostart);
}

// An empty ring answers an empty array, not null or an error. Lines come back unaltered in the
// order they were pushed, double spaces included.
TEST(GetLogs, RingLinesOldestFirst) {
  TestApp t;
  EXPECT_EQ(t.call("get_logs")->text, "[]");
  push_log_line(*t.state().logs, "09:00:00 INFO  one");
  push_log_line(*t.state().logs, "[core] two");
  EXPECT_EQ(t.call("get_logs")->text, R"(["09:00:00 INFO  one","[core] two"])");
}

// An active TUN connection brings the service's log into play. When there is none, the command
// must still succeed with the ring's lines alone.
TEST(GetLogs, TunConnectionWithoutServiceLogGivesRingOnly) {
  TestApp t;
  push_log_line(*t.state().logs, "a");
  t.state().conn.with([](proxy::ConnectionState& c) { c.tun_active = true; });
  EXPECT_EQ(t.call("get_logs")->text, R"(["a"])");
}

TEST(OpenUrl, OnlyWebLinksAreOpened) {
  TestApp t;
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://example.com/a b", true}, {"http://", true}, {"HTTPS://example.com", false}, {"file:///etc/passwd", false},
      {"mailto:a@b.c", false},           {"", false},       {" https://x", false},           {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so a refused link cannot be mistaken for one opened earlier.
    t.shell.opened.clear();
    auto r = t.call("open_url", kit::Json{{"url", c.url}});
    if (c.opened) {
      ASSERT_TRUE(r) << c.url;
      ASSERT_EQ(t.shell.opened, std::vector<std::string>{c.url}) << "one argument, unsplit";
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), "只允许打开 http(s) 链接");
      EXPECT_TRUE(t.shell.opened.empty());
    }
  }
}

// The system's text is passed on without a prefix, unlike a refused autostart.
TEST(OpenUrl, StartFailureRejectsWithTheSystemText) {
  TestApp t;
  t.shell.refuse_open = true;
  auto r = t.call("open_url", kit::Json{{"url", "https://example.com"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(RevealLogs, OpensTheDataDirectory) {
  TestApp t;
  ASSERT_TRUE(t.call("reveal_logs"));
  EXPECT_EQ(t.shell.opened, std::vector<std::string>{t.dir.path().string()});
}

// The window starts hidden and minimized so that each step has an effect to see. The exact order
// matters too: focus comes last, once the window can be seen.
TEST(SessionShowMain, ShowsUnminimisesFocuses) {
  TestApp t;
  t.shell.windows["main"].visible = false;
  t.shell.windows["main"].minimized = true;
  ASSERT_TRUE(t.call("session_show_main"));
  EXPECT_TRUE(t.shell.windows["main"].visible);
  EXPECT_FALSE(t.shell.windows["main"].minimized);
  EXPECT_TRUE(t.shell.windows["main"].focused);
  EXPECT_EQ(t.shell.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

// A missing main window counts as success with no shell calls, whereas assistant_window rejects in
// the same situation.
TEST(SessionShowMain, WithoutMainWindowDoesNothing) {
  TestApp t;
  t.shell.windows.clear();
  ASSERT_TRUE(t.call("session_show_main"));
  EXPECT_TRUE(t.shell.calls.empty());
}

TEST(AssistantRestart, GoesThroughTheShellRestart) {
  TestApp t;
  ASSERT_TRUE(t.call("assistant_restart"));
  EXPECT_TRUE(t.shell.restarted);
}

// The order of steps is part of the contract. Going small, the minimum drops to 400x640 first,
// because a width of 400 lies below the large layout's minimum of 720; resizing is locked only
// after the size is set. Centring comes last in both, since it depends on the final size.
TEST(AssistantWindow, LargeAndSmallLayouts) {
  TestApp t;
  ASSERT_TRUE(t.call("assistant_window", J(R"({"large": true})")));
  EXPECT_EQ(t.shell.calls, (std::vector<std::string>{"resizable=true main", "min_size=720x560 main", "size=1040x740 main",
                                                     "center main"}));
  t.shell.calls.clear();
  ASSERT_TRUE(t.call("assistant_window", J(R"({"large": false})")));
  EXPECT_EQ(t.shell.calls, (std::vector<std::string>{"min_size=400x640 main", "size=400x640 main", "resizable=false main",
                                                     "center main"}));
}

// A step the shell refuses does not stop the ones after it, so all four are recorded and the call
// still succeeds. Only the absence of the window itself is an error.
TEST(AssistantWindow, FailedStepsAreSkippedAndMissingWindowRejects) {
  TestApp t;
  t.shell.refuse_window_ops = true;
  auto r = t.call("assistant_window", J(R"({"large": true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(t.shell.calls.size(), 4u) << "every step tried";
  t.shell.windows.clear();
  auto missing = t.call("assistant_window", J(R"({"large": true})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no main window");
}

// The third argument of call is the label of the calling window, which decides where the request
// goes. A "thorough" that is not a boolean is refused before the shell is reached, so three calls
// leave only two records.
TEST(CollectPageGarbage, GoesToTheCallingWindowOnly) {
  TestApp t;
  t.shell.windows["session-abc"] = {};
  ASSERT_TRUE(t.call("collect_page_garbage", kit::Json::object(), "session-abc"));
  ASSERT_TRUE(t.call("collect_page_garbage", kit::Json{{"thorough", true}}, "session-abc"));
  EXPECT_FALSE(t.call("collect_page_garbage", kit::Json{{"thorough", "yes"}}, "session-abc"));
  EXPECT_EQ(t.shell.calls, (std::vector<std::string>{"collect_garbage session-abc", "collect_garbage thorough session-abc"}));
  t.shell.windows.erase("session-abc");
  EXPECT_FALSE(t.call("collect_page_garbage", kit::Json::object(), "session-abc")) << "the window has gone";
}

}  // namespace
}  // namespace app
