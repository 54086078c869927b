/*
 * Serves the assistant's settings: it reports the state of the engine, its helper packages and the
 * stored choices, builds the instruction text for the agent, and applies changes. Settings are
 * written through `env.update_config`, whose callback edits the stored records in place or returns
 * an error to refuse the write. The endpoint is either supplied by the synced profile (`managed`)
 * or the user's own (`opt_out`). Saving a different address moves it to the user's side, and
 * applying the profile moves it back.
 */
#include "assistant/settings_status.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "assistant/assistant.h"
#include "assistant/config.h"
#include "assistant/process.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/text.h"

namespace assistant {

namespace {

constexpr const char* kLog = "virelo_desktop_lib::assistant";
constexpr std::string_view kConfigEvent = "assistant://config";
// An internal refusal of update_settings that means "nothing to write".
constexpr std::string_view kUnchanged = "unchanged";

std::string trimmed(std::string_view s) { return std::string(kit::trim_unicode(s)); }

std::string endpoint_key(std::string_view url) {
  std::string s = trimmed(url);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// instructions_text() picks these by position: 0 to 2 go into every text, 3 to 6 depend on the
// computer settings. Inserting or moving a paragraph means adjusting the indexes there.
constexpr const char* kParagraphs[] = {
    "你在一台普通用户的电脑上工作，对方多半不是技术人员。",
    "用中文回答，描述做了什么就好，不要解释命令和参数。",
    "用浏览器时遇到要用户扫码（扫码登录等），用 browser_ask_user_scan 把二维码放进对话里；要用户提供手机号、账号、验证码、密码这类信息，用 browser_ask_user 在对话里问，由工具直接填进网页；遇到拖滑块、点图片验证码这类只能用户自己做的，用 browser_ask_user_act 请用户在浏览器里完成，不要自己去试。不要让用户自己去浏览器里找二维码或输入框。",
    "操作桌面前，先调用 computer 的 agent_pointer（action=\"move\"、native_overlay=true）把指针移到要操作的位置，             这样屏幕上会显示一个助手专用光标，用户能看到你在点哪里；截图时带上 show_agent_pointer=true。",
    "操作桌面应用时遇到要用户扫码（比如电脑版微信扫码登录），用 computer 的 ask_user_scan 把那个窗口放进对话里；要用户提供账号、验证码、密码这类信息，用 ask_user 在对话里问、由工具填进输入框。",
    "操作应用优先用 find_element / click_element / set_value / select_menu_item 这类按角色和名称定位的工具，             它们比按坐标点击可靠；拿不准时先 get_ui_tree 看一眼。",
    "要看用户当前浏览器里的页面，用 browser_tabs / browser_page_text / browser_find；             需要自己打开网页再操作时才用 playwright。",
};

}  // namespace

fs::path codex_home(const fs::path& data_dir) { return data_dir / "codex"; }

fs::path default_workspace() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  // With neither variable set, the workspace is relative to the current directory.
  fs::path base = home ? fs::path(home) : fs::path(".");
  return base / "Documents" / "Virelo";
}

fs::path working_directory(const AssistantConfig& a) {
  std::string cwd = trimmed(a.cwd);
  return cwd.empty() ? default_workspace() : fs::path(cwd);
}

// Paragraphs 3 to 6 all need `enabled`; with it off only the first three remain. With everything
// on except `pointer`, the text is paragraphs 0, 1, 2, 4, 5 and 6 joined by five line breaks, with
// none at the end.
std::string instructions_text(const ComputerConfig& c) {
  std::vector<const char*> parts{kParagraphs[0], kParagraphs[1], kParagraphs[2]};
  if (c.enabled && c.pointer) parts.push_back(kParagraphs[3]);
  if (c.enabled) parts.push_back(kParagraphs[4]);
  if (c.enabled && c.full_tools) parts.push_back(kParagraphs[5]);
  if (c.enabled && c.real_browser) parts.push_back(kParagraphs[6]);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

// Fills in either the version or the error, never both. It runs the engine and waits for it, so a
// call can take up to kVersionLimit.
void engine_version(const std::optional<fs::path>& program, AssistantStatus& out) {
  if (!program) {
    out.binary_error = "助手引擎尚未下载";
    return;
  }
  kit::ProcessOptions opts;
  opts.program = program->string();
  opts.args = {"--version"};
  opts.capture_stderr = false;
  // A hung engine must not freeze the status: killed and reaped at the limit.
  auto ran = kit::run_process(opts, std::chrono::duration_cast<std::chrono::milliseconds>(kVersionLimit));
  if (!ran) {
    out.binary_error = "无法运行 codex";
    return;
  }
  // A run ended by the time limit gives the same message as one that failed by itself.
  if (ran->timed_out || !ran->status.success()) {
    out.binary_error = "codex --version 失败";
    return;
  }
  const std::string text = kit::utf8_lossy(ran->out);
  const auto words = kit::split_unicode_white_space(text);
  // The version is the last word of the output, so "name 1.2.3" gives "1.2.3". A successful run
  // that prints nothing gives an empty version and no error.
  out.binary_version = words.empty() ? std::string() : std::string(words.back());
}

// Reads everything afresh on each call, including a run of the engine for its version, so it
// blocks and is best kept off a thread that must stay responsive.
AssistantStatus probe_assistant(const AssistantEnv& env) {
  AssistantStatus s;
  AssistantConfig assistant = env.assistant_config();
  ComputerConfig computer = env.computer_config();
  engine_version(env.component_file("codex"), s);
  if (auto node = find_node(env.component_file("node"))) s.node_path = kit::utf8_lossy(node->native());
  s.running = env.agent && env.agent->running();
  const fs::path resources = platform::resource_dir();
  s.mcp_playwright = find_mcp_package(resources, kBrowserPackage, kBrowserEntry).has_value();
  s.mcp_computer_use = find_mcp_package(resources, kComputerPackage, kComputerEntry).has_value();
  s.mcp_imagegen = find_imagegen_server(resources).has_value();
  s.computer = computer;
  s.instructions = instructions_text(computer);
  s.codex_home = kit::utf8_lossy(codex_home(env.data_dir).native());
  s.default_cwd = kit::utf8_lossy(default_workspace().native());
  s.base_url = assistant.base_url;
  s.model = assistant.model;
  s.cwd = assistant.cwd;
  // Only the presence of a key goes into the status, not the key itself; one made of blanks counts
  // as absent.
  s.has_key = !kit::trim_unicode(assistant.api_key).empty();
  s.managed = assistant.managed;
  // `env.profile` may be unset, and a set one may have nothing to give; both leave
  // `managed_available` at its initial value.
  if (auto profile = env.profile ? env.profile() : std::nullopt)
    s.managed_available = profile->is_object() && profile->contains("assistant");
  s.projects = assistant.projects;
  return s;
}

nlohmann::ordered_json assistant_status_json(const AssistantStatus& s) {
  // An absent value is written as null, so its member is still present in the object.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["binary_version"] = opt(s.binary_version);
  j["binary_error"] = opt(s.binary_error);
  j["node_path"] = opt(s.node_path);
  j["mcp_playwright"] = s.mcp_playwright;
  j["mcp_computer_use"] = s.mcp_computer_use;
  j["mcp_imagegen"] = s.mcp_imagegen;
  j["computer"] = computer_config_to_json(s.computer);
  j["instructions"] = s.instructions;
  j["codex_home"] = s.codex_home;
  j["default_cwd"] = s.default_cwd;
  j["base_url"] = s.base_url;
  j["model"] = s.model;
  j["cwd"] = s.cwd;
  j["has_key"] = s.has_key;
  j["managed"] = s.managed;
  j["managed_available"] = s.managed_available;
  j["projects"] = s.projects;
  return j;
}

// Returns true when the engine is running and its working directory setting changed, that is, when
// the running engine still uses the old directory. Nothing is restarted here.
kit::Result<bool> assistant_set_config(const AssistantEnv& env, const AssistantConfig& config) {
  bool cwd_changed = false;
  // Read, change and write under the settings' save lock: a profile sync meanwhile is not undone.
  auto saved = env.update_config([&](AssistantConfig& stored, ComputerConfig&) -> kit::Status {
    // `old` refers to the same object as `stored`. The new record is therefore built apart and
    // moved in last; writing into `stored` directly would overwrite the key and flags that later
    // lines still read.
    const AssistantConfig& old = stored;
    cwd_changed = trimmed(config.cwd) != trimmed(old.cwd);
    bool endpoint_changed = endpoint_key(config.base_url) != endpoint_key(old.base_url);
    std::string key = trimmed(config.api_key);
    // The maker's key must not follow the user to an address of their own.
    if (old.managed && endpoint_changed && key.empty()) return kit::fail("换了 API 地址，请填写这个地址的 API Key");
    AssistantConfig next;
    next.base_url = trimmed(config.base_url);
    // An empty key means the page did not send one, so the stored key stays.
    next.api_key = key.empty() ? old.api_key : key;
    next.model = trimmed(config.model);
    next.cwd = trimmed(config.cwd);
    for (const auto& p : config.projects)
      if (auto t = trimmed(p); !t.empty()) next.projects.push_back(std::move(t));
    next.managed = old.managed && !endpoint_changed;
    next.opt_out = old.opt_out || endpoint_changed;
    stored = std::move(next);
    return {};
  });
  if (!saved) return kit::fail(std::move(saved.error()));
  bool running = env.agent && env.agent->running();
  return running && cwd_changed;
}

kit::Status assistant_use_managed(const AssistantEnv& env) {
  auto profile = env.profile ? env.profile() : std::nullopt;
  if (!profile) return kit::fail("还没有同步到配置，先点「立即同步」");
  if (!profile->is_object() || !profile->contains("assistant"))
    return kit::fail("服务端还没有开通助手服务，请联系管理员");
  // Forced, because the user asked for it: this overrides an earlier opt-out and clears it.
  configure_assistant_from_profile(env, *profile, true);
  return {};
}

kit::Status assistant_set_computer(const AssistantEnv& env, const ComputerConfig& config) {
  return env.update_config([&](AssistantConfig&, ComputerConfig& stored) -> kit::Status {
    // The whole record is replaced, so the caller must pass every member and not just the changed
    // ones.
    stored = config;
    return {};
  });
}

kit::Status assistant_open_privacy(kit::Runtime& runtime, std::string_view pane) {
  const char* name = nullptr;
  if (pane == "input") name = "Privacy_ListenEvent";
  else if (pane == "screen") name = "Privacy_ScreenCapture";
  else if (pane == "automation") name = "Privacy_Automation";
  else if (pane == "accessibility") name = "Privacy_Accessibility";
  // `pane` only selects one of four fixed names and is not itself put into the command; any other
  // value ends here, before a process is started.
  if (!name) return kit::fail("未知的权限页");
  kit::ProcessOptions opts;
  opts.program = platform::system_path("/usr/bin/open").string();
  opts.args = {fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", name)};
  opts.capture_stdout = false;
  opts.capture_stderr = false;
  auto child = kit::Process::spawn(opts);
  if (!child) return kit::fail(std::move(child.error()).context("open"));
  // Not waited for; the runtime reaps it so no zombie stays.
  runtime.reap_in_background(std::move(*child));
  return {};
}

// Without `force` this is the sync's path and respects the user's opt-out; with it the profile's
// endpoint is written regardless.
void configure_assistant_from_profile(const AssistantEnv& env, const kit::Json& profile, bool force) {
  if (!profile.is_object() || !profile.contains("assistant")) return;
  const kit::Json& a = profile["assistant"];
  // A missing member, one that is not a string and one made of blanks all come back as "", so the
  // checks below need only one test.
  auto member = [&](const char* key) -> std::string {
    if (!a.is_object() || !a.contains(key) || !a[key].is_string()) return "";
    return trimmed(a[key].get<std::string>());
  };
  std::string base = member("base_url"), key = member("api_key"), model = member("model");
  // An address without its key, or a key without its address, is not applied, so the two are
  // replaced together. The model is optional and falls back to the current one.
  if (base.empty() || key.empty()) return;
  auto saved = env.update_config([&](AssistantConfig& cur, ComputerConfig&) -> kit::Status {
    if (!force && !cur.managed && cur.opt_out) return kit::fail(std::string(kUnchanged));
    std::string next_model = model.empty() ? cur.model : model;
    // A sync that brings the same values again writes nothing and emits no event.
    if (!force && cur.managed && cur.base_url == base && cur.api_key == key && cur.model == next_model)
      return kit::fail(std::string(kUnchanged));
    cur.base_url = base;
    cur.api_key = key;
    cur.model = next_model;
    cur.managed = true;
    cur.opt_out = false;
    return {};
  });
  if (!saved) {
    // The refusal is recognised by its message text, so update_config has to pass the callback's
    // error on with that message unaltered. Other errors are logged, not returned.
    if (saved.error().message() != kUnchanged) VLOG_WARN(kLog, "could not save assistant endpoint: {}", saved.error().chain());
    return;
  }
  VLOG_INFO(kLog, "assistant endpoint configured from profile");
  (void)emit_app_event(env, kConfigEvent);
}

kit::Status emit_app_event(const AssistantEnv& env, std::string_view event) {
  // The payload is JSON text, so this sends the value null: the event says that something changed,
  // and a receiver has to fetch the new state itself.
  env.emit(event, "null");
  return {};
}

}  // namespace assistant
