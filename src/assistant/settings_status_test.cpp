// The status object, the instructions, and who owns the endpoint (managed, opt_out).
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "assistant/settings_status.h"
#include "assistant/test_support.h"
#include "kit/fs.h"
#include "standin_root.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;

using testing::AssistantApp;
using testing::ScopedEnv;

const fs::path kFake = fs::path(ASSISTANT_TESTDATA) / "fake_engine.sh";

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Mode 0755 lets the engine code run the file directly. A failed ASSERT returns from this helper
// only; the calling test goes on.
void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(kit::write_atomic(p, "#!/bin/sh\n" + body + "\n", 0755));
}

void set_profile(AssistantApp& app, const kit::Json& doc) { app.set_profile(doc); }

// The fixed HOME makes default_cwd predictable. `app` must be declared before `resources`, whose
// path is built from the app's temporary directory.
class Status : public ::testing::Test {
 protected:
  ScopedEnv home{"HOME", "/home/tester"};
  AssistantApp app;
  ScopedEnv resources{"VIRELO_RESOURCE_DIR", (app.dir.path() / "res").string()};
};

TEST_F(Status, MatchesTheFixture) {
  app.install_engine(kFake);
  script(app.engine_dir() / "node", "exit 0");
  // The two server files sit under the `res` root that the fixture class put in
  // VIRELO_RESOURCE_DIR.
  script(app.dir.path() / "res/resources/mcp/playwright/node_modules/@playwright/mcp/cli.js", "");
  script(app.dir.path() / "res/imagegen/server.mjs", "");
  app.set_assistant([](AssistantConfig& a) {
    a.base_url = "https://model.example/v1/";
    a.api_key = " k ";
    a.model = "gpt-x";
    a.cwd = "/work/here";
    a.projects = {"/p/one", "/p/two"};
    a.managed = true;
  });
  // The computer-use settings are the second argument of the same update; the default-constructed
  // Status reports success.
  auto saved = app.env->update_config([](AssistantConfig&, ComputerConfig& c) -> kit::Status {
    c.allowed_apps = {{"com.apple.Safari", "Safari"}};
    c.confirm_destructive = true;
    return {};
  });
  ASSERT_TRUE(saved);
  set_profile(app, {{"assistant", {{"base_url", "https://m"}}}});
  auto got = app.call("assistant_status");
  ASSERT_TRUE(got) << got.error();
  auto fixture = kit::read_file(fs::path(ASSISTANT_TESTDATA) / "status.json");
  ASSERT_TRUE(fixture);
  // The temporary directory differs from run to run, so the fixture holds @DATA@ in its place.
  std::string want = replace_all(*fixture, "@DATA@", app.dir.path().string());
  // Parsing both sides makes the fixture's white space irrelevant, but ordered_json keeps the keys
  // as they came, so a changed key order fails. The indent of 2 gives a readable difference.
  EXPECT_EQ(nlohmann::ordered_json::parse(got->text).dump(2), nlohmann::ordered_json::parse(want).dump(2));
  EXPECT_EQ(got->text.find("\" k \""), std::string::npos);  // the key never leaves
}

TEST_F(Status, WithoutEngineEverythingElseIsFilled) {
  auto got = app.call("assistant_status");
  ASSERT_TRUE(got);
  auto j = kit::Json::parse(got->text);
  EXPECT_EQ(j["binary_version"], nullptr);
  EXPECT_EQ(j["binary_error"], "助手引擎尚未下载");
  EXPECT_EQ(j["default_cwd"], "/home/tester/Documents/Virelo");
  EXPECT_EQ(j["codex_home"], (app.dir.path() / "codex").string());
  EXPECT_EQ(j["has_key"], false);
  EXPECT_EQ(j["managed_available"], false);
  // As many keys as AssistantStatus has fields. A field added to the object changes this number.
  EXPECT_EQ(j.size(), 18u);
}

TEST(EngineVersion, Table) {
  kit::testing::TempDir dir;
  struct Case {
    // The doubled backslashes leave octal escapes for the shell's printf: \303\240 is the two
    // bytes of "à". An escape takes three digits at most, so \2403.1 is the byte 0xA0 followed by
    // "3.1".
    std::string body;
    // An empty version is a value, not a failure: a run that prints only blanks and exits 0 gives
    // "" and no error. The last row shows that a nonzero exit discards the version it printed.
    std::optional<std::string> version, error;
  } cases[] = {
      {"printf 'codex-cli 0.177.3\\n'", "0.177.3", std::nullopt},
      {"printf '\\n  \\n'", "", std::nullopt},
      // Split on whole characters: the last byte of "à" (0xA0) and of "Å" (0x85) is no blank,
      // while U+00A0 and U+3000 are.
      {"printf 'codex 1.0-\\303\\240\\n'", "1.0-\u00e0", std::nullopt},
      {"printf 'codex 2.0-\\303\\205'", "2.0-\u00c5", std::nullopt},
      {"printf 'codex\\302\\2403.1\\343\\200\\200'", "3.1", std::nullopt},
      {"printf 'v 1.0'; exit 2", std::nullopt, "codex --version 失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script(dir.path() / "codex", c.body);
    // A fresh status for each row, so a version or error left by the row before can't satisfy the
    // checks.
    AssistantStatus s;
    engine_version(dir.path() / "codex", s);
    EXPECT_EQ(s.binary_version, c.version);
    EXPECT_EQ(s.binary_error, c.error);
  }
  AssistantStatus missing;
  // A program that can't be started has its own text, distinct from one that ran and failed.
  engine_version(dir.path() / "nothing-here", missing);
  EXPECT_EQ(missing.binary_error, "无法运行 codex");
}

TEST(EngineVersion, AHungEngineIsKilledAtTheLimit) {
  kit::testing::TempDir dir;
  // `exec` turns the shell into the sleep, so the process killed is the sleeping one and no child
  // outlives the test. The test lasts about kVersionLimit, ten seconds.
  script(dir.path() / "codex", "exec sleep 600");
  AssistantStatus s;
  engine_version(dir.path() / "codex", s);
  EXPECT_EQ(s.binary_error, "codex --version 失败");
}

TEST(Instructions, ByteForByte) {
  // With `enabled` off the base paragraphs are still given; what follows them below is added only
  // for computer use.
  ComputerConfig off;
  off.enabled = false;
  const std::string base =
      "你在一台普通用户的电脑上工作，对方多半不是技术人员。\n"
      "用中文回答，描述做了什么就好，不要解释命令和参数。\n"
      "用浏览器时遇到要用户扫码（扫码登录等），用 browser_ask_user_scan 把二维码放进对话里；要用户提供手机号、账号、验证码、密码这类信息，用 browser_ask_user 在对话里问，由工具直接填进网页；遇到拖滑块、点图片验证码这类只能用户自己做的，用 browser_ask_user_act 请用户在浏览器里完成，不要自己去试。不要让用户自己去浏览器里找二维码或输入框。";
  EXPECT_EQ(instructions_text(off), base);
  ComputerConfig all;  // every switch on
  // Three of the paragraphs carry a run of 13 spaces in mid-sentence. Building it here keeps the
  // number visible, since the comparison is exact.
  const std::string spaces(13, ' ');
  EXPECT_EQ(instructions_text(all),
            base + "\n" +
                "操作桌面前，先调用 computer 的 agent_pointer（action=\"move\"、native_overlay=true）把指针移到要操作的位置，" + spaces +
                "这样屏幕上会显示一个助手专用光标，用户能看到你在点哪里；截图时带上 show_agent_pointer=true。\n"
                "操作桌面应用时遇到要用户扫码（比如电脑版微信扫码登录），用 computer 的 ask_user_scan 把那个窗口放进对话里；要用户提供账号、验证码、密码这类信息，用 ask_user 在对话里问、由工具填进输入框。\n"
                "操作应用优先用 find_element / click_element / set_value / select_menu_item 这类按角色和名称定位的工具，" + spaces +
                "它们比按坐标点击可靠；拿不准时先 get_ui_tree 看一眼。\n"
                "要看用户当前浏览器里的页面，用 browser_tabs / browser_page_text / browser_find；" + spaces +
                "需要自己打开网页再操作时才用 playwright。");
  ComputerConfig some;
  // Turning these two off must remove the pointer paragraph while the browser paragraph stays.
  some.pointer = some.full_tools = false;
  auto text = instructions_text(some);
  EXPECT_EQ(text.find("agent_pointer"), std::string::npos);
  EXPECT_NE(text.find("ask_user_scan"), std::string::npos);
  EXPECT_NE(text.find("browser_tabs"), std::string::npos);
}

// Who owns the endpoint, step by step: each row is one operation on the state the rows
// before it left.
TEST(EndpointOwner, ManagedAndOptOutTable) {
  AssistantApp app;
  // The blanks around the address are deliberate: the rows expect it stored trimmed.
  const kit::Json profile{{"assistant", {{"base_url", " https://managed/v1 "}, {"api_key", "mk"}, {"model", "gpt-m"}}}};
  set_profile(app, profile);
  // Sends three keys only; the other settings may be absent. The result goes back to the row,
  // which checks for success or for the error text.
  auto set_config = [&](std::string base, std::string key) {
    kit::Json c{{"base_url", base}, {"api_key", key}, {"model", "gpt-own"}};
    return app.call("assistant_set_config", {{"config", c}});
  };
  // Reads the profile anew at each call, so one must have been set before.
  auto sync = [&] { configure_assistant_from_profile(*app.env, app.env->profile().value(), false); };
  auto a = [&] { return app.assistant_config(); };
  // Counts the events since the app was made. Taking the profile sends one; saving through
  // assistant_set_config sends none, which is why the total stays at 1 until use_managed makes it
  // 2.
  auto config_events = [&] { return app.payloads("assistant://config").size(); };

  struct Row {
    std::string what;
    std::function<void()> act;
    bool managed, opt_out;
    std::string base, key;
    // The running total after the row, not the number the row itself sends.
    std::size_t events;
  };
  std::vector<Row> rows{
      {"initial sync takes the profile", sync, true, false, "https://managed/v1", "mk", 1},
      {"the same profile again writes nothing", sync, true, false, "https://managed/v1", "mk", 1},
      {"only a trailing slash: still managed", [&] { EXPECT_TRUE(set_config("https://managed/v1/", "")); }, true, false,
       "https://managed/v1/", "mk", 1},
      {"a new address without a key is refused",
       [&] { EXPECT_EQ(set_config("https://own/v1", "").error(), "换了 API 地址，请填写这个地址的 API Key"); }, true, false,
       "https://managed/v1/", "mk", 1},
      {"a new address with a key opts out", [&] { EXPECT_TRUE(set_config("https://own/v1", " ok ")); }, false, true,
       "https://own/v1", "ok", 1},
      {"a sync leaves the own endpoint", sync, false, true, "https://own/v1", "ok", 1},
      {"an empty key keeps the stored one", [&] { EXPECT_TRUE(set_config("https://own/v1", "")); }, false, true,
       "https://own/v1", "ok", 1},
      {"use_managed takes the profile", [&] { EXPECT_TRUE(app.call("assistant_use_managed")); }, true, false,
       "https://managed/v1", "mk", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.act();
    auto now = a();
    EXPECT_EQ(now.managed, r.managed);
    EXPECT_EQ(now.opt_out, r.opt_out);
    EXPECT_EQ(now.base_url, r.base);
    EXPECT_EQ(now.api_key, r.key);
    EXPECT_EQ(config_events(), r.events);
  }
  // Both flags set: a sync still takes the profile and clears opt_out.
  auto both = app.env->update_config([](AssistantConfig& a, ComputerConfig&) -> kit::Status {
    // `managed` is still true from the last row, so this makes the pair that the rows never reach.
    a.opt_out = true;
    // A different address makes the sync's write visible.
    a.base_url = "https://elsewhere";
    return {};
  });
  ASSERT_TRUE(both);
  sync();
  EXPECT_EQ(a().base_url, "https://managed/v1");
  EXPECT_FALSE(a().opt_out);
}

TEST(EndpointOwner, ProfilesThatLackPieces) {
  AssistantApp app;
  // The cases run from no profile at all, through one without an assistant section, to sections
  // that lack a key or a model. The first two are errors with different advice.
  EXPECT_EQ(app.call("assistant_use_managed").error(), "还没有同步到配置，先点「立即同步」");
  set_profile(app, {{"name", "x"}});
  EXPECT_EQ(app.call("assistant_use_managed").error(), "服务端还没有开通助手服务，请联系管理员");
  // A section without a key is no error, but nothing is taken from it: the whole config must equal
  // the one before.
  set_profile(app, {{"assistant", {{"base_url", "https://m"}, {"model", "gpt-m"}}}});
  auto before = app.assistant_config();
  EXPECT_TRUE(app.call("assistant_use_managed"));
  EXPECT_EQ(app.assistant_config(), before);
  // Availability doesn't depend on the key, which this profile lacks.
  EXPECT_EQ(kit::Json::parse(app.call("assistant_status")->text)["managed_available"], true);
  // Without a model in the profile the endpoint is taken and the stored model stays.
  set_profile(app, {{"assistant", {{"base_url", "https://m"}, {"api_key", "k"}}}});
  EXPECT_TRUE(app.call("assistant_use_managed"));
  EXPECT_EQ(app.assistant_config().model, before.model);
}

TEST(SetConfig, TrimsAndReportsARestart) {
  AssistantApp app;
  ScopedEnv mode("FAKE_ENGINE_MODE", "env");
  ScopedEnv resources("VIRELO_RESOURCE_DIR", "/nonexistent");
  kit::Json c{{"base_url", " https://h/v1/ "}, {"api_key", " key "}, {"model", " m "}, {"cwd", ""},
              {"projects", {" /a ", "", "/a"}}, {"managed", true}, {"opt_out", true}};
  // No agent is running yet, so the answer is false: no restart needed.
  EXPECT_EQ(app.call("assistant_set_config", {{"config", c}}), app::reply(kit::Json(false)));
  auto a = app.assistant_config();
  EXPECT_EQ(a.base_url, "https://h/v1/");
  EXPECT_EQ(a.api_key, "key");
  EXPECT_EQ(a.model, "m");
  // Each project is trimmed and empty ones are dropped, but duplicates stay: " /a ", "", "/a"
  // becomes "/a", "/a".
  EXPECT_EQ(a.projects, (std::vector<std::string>{"/a", "/a"}));
  EXPECT_FALSE(a.managed);  // the config's flags are not taken
  EXPECT_TRUE(a.opt_out);   // the address changed from the default
  // A changed cwd under a running agent needs a restart.
  app.install_engine(kFake);
  // The saved cwd is empty, so the agent starts in the default workspace under HOME; this keeps it
  // inside the temporary directory.
  ScopedEnv home("HOME", (app.dir.path() / "home").string());
  ASSERT_TRUE(app.call("assistant_start"));
  c["cwd"] = (app.dir.path() / "elsewhere").string();
  EXPECT_EQ(app.call("assistant_set_config", {{"config", c}}), app::reply(kit::Json(true)));
  // The same config again changes nothing, so it asks for no restart even though the agent was not
  // restarted in between.
  EXPECT_EQ(app.call("assistant_set_config", {{"config", c}}), app::reply(kit::Json(false)));
}

TEST(SetComputer, SavesAndAnswersTheStatus) {
  AssistantApp app;
  kit::Json c{{"enabled", false}, {"full_tools", true}, {"pointer", true}, {"real_browser", false},
              {"allowed_apps", kit::Json::array()}, {"blocked_apps", {{{"id", " x "}, {"name", "X"}}}}, {"confirm_destructive", true}};
  auto got = app.call("assistant_set_computer", {{"config", c}});
  ASSERT_TRUE(got) << got.error();
  auto j = kit::Json::parse(got->text);
  EXPECT_EQ(j["computer"]["blocked_apps"][0]["id"], " x ");  // stored as it came
  // The answer is built after the save, so its instructions already follow the new settings.
  EXPECT_EQ(j["instructions"], instructions_text(app.computer_config()));
  // A computer config must be complete: a missing switch is refused with an error that names it.
  c.erase("pointer");
  EXPECT_NE(app.call("assistant_set_computer", {{"config", c}}).error().find("pointer"), std::string::npos);
}

TEST(OpenPrivacy, PanesAndTheOpener) {
  kit::Runtime runtime(1, 1);
  // Pane names are matched by exact case: "Screen" is refused while "screen" is known.
  EXPECT_EQ(assistant_open_privacy(runtime, "Screen").error().message(), "未知的权限页");
  EXPECT_EQ(assistant_open_privacy(runtime, "camera").error().message(), "未知的权限页");
  {
    // Under a root without an opener a known pane passes the name check and fails at the launch,
    // with the program's name as the error.
    ScopedEnv root("VIRELO_MACOS_ROOT", "/nonexistent/virelo-root");
    EXPECT_EQ(assistant_open_privacy(runtime, "screen").error().message(), "open");
  }
  standin::testing::PrivateRoot root;
  ScopedEnv root_env("VIRELO_MACOS_ROOT", root.dir().string());
  const std::pair<const char*, const char*> panes[] = {{"input", "Privacy_ListenEvent"}, {"screen", "Privacy_ScreenCapture"},
                                                       {"automation", "Privacy_Automation"}, {"accessibility", "Privacy_Accessibility"}};
  for (const auto& [pane, name] : panes) ASSERT_TRUE(assistant_open_privacy(runtime, pane)) << pane;
  // The calls return before the openers have run, so their records are awaited.
  ASSERT_TRUE(kit::testing::poll_until([&] { return root.calls("open").size() == 4; }));
  // The openers run independently and may record in another order than they were started; a set
  // ignores it.
  std::set<std::string> got;
  for (const auto& c : root.calls("open")) got.insert(c["argv"][0].get<std::string>());
  for (const auto& [pane, name] : panes)
    EXPECT_TRUE(got.count(std::string("x-apple.systempreferences:com.apple.preference.security?") + name)) << name;
}

}  // namespace
}  // namespace assistant
