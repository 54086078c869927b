/*
 * Opens a separate window for one agent session, or brings forward the one it already has. Two
 * paths lead to open_session_window: the session_open command, which reports failure to its
 * caller, and open_session_window_checked, which first requires a log file for the session and
 * shows the main window when anything fails. Both run the work on the runtime's pools, not on the
 * calling thread. A window is recognised by its label, the prefix plus the session id, and one
 * process-wide lock covers the step from reading the labels to creating the window.
 */
#include "workspace/session_window.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/log.h"
#include "shell/shell.h"
#include "workspace/text_of.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "virelo::workspace::session";

// The entries of a folder; nothing when it cannot be listed.
std::vector<fs::path> entries_of(const fs::path& dir) {
  // The error_code overloads keep a failing listing from throwing. An error midway ends the loop,
  // and the entries gathered so far are returned.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The 34 characters around the id are "rollout-" (8), 19 that are not checked, a dash at index 27
// and ".jsonl" (6). The size is compared first, which keeps name[27] and substr(28) in range.
bool rollout_name(std::string_view name, std::string_view id) {
  return name.size() == id.size() + 34 && name.starts_with("rollout-") && name[27] == '-' &&
         name.substr(28, id.size()) == id && name.ends_with(".jsonl");
}

}  // namespace

// Not recursive: code that holds this lock must not call open_session_window, which takes it
// again.
std::mutex& session_window_lock() {
  static std::mutex mu;
  return mu;
}

// Dumping the id as JSON adds the quotes and escapes, so it lands in the script as one string
// literal.
std::string session_init_script(std::string_view id) {
  return fmt::format("window.__VIRELO_SESSION__ = {};", nlohmann::json(std::string(id)).dump());
}

// Centres a 560 by 800 window in scaled units, then shifts it by one cascade step per open session
// window. A 2880 by 1800 display at scale 2 is 1440 by 900, giving x = 440 and y = 50 from its
// origin. On a smaller display the offset stops at 0, so the corner does not start outside it.
std::pair<int, int> session_window_position(const DisplayArea& d, std::size_t open) {
  const double s = d.scale > 0 ? d.scale : 1.0;
  const double step = static_cast<double>(kSessionCascade) * static_cast<double>(open);
  const double x = d.x / s + std::max((d.width / s - 560) / 2, 0.0) + step;
  const double y = d.y / s + std::max((d.height / s - 800) / 2, 0.0) + step;
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

// Looks exactly three folders down and returns the first name that fits, in whatever order the
// file system lists them.
kit::Result<fs::path> find_session_rollout(const fs::path& sessions, std::string_view id) {
  if (!shell::is_valid_session_id(id)) return kit::fail("没有这个会话");
  for (const auto& a : entries_of(sessions)) {
    if (!is_folder(a)) continue;
    for (const auto& b : entries_of(a)) {
      if (!is_folder(b)) continue;
      for (const auto& c : entries_of(b)) {
        if (!is_folder(c)) continue;
        for (const auto& f : entries_of(c))
          if (rollout_name(kit::utf8_lossy(f.filename().native()), id)) return f;
      }
    }
  }
  return kit::fail("没有这个会话");
}

kit::Status open_session_window(const WorkspaceEnv& env, std::string_view id) {
  if (!shell::is_valid_session_id(id)) return kit::fail("会话 id 不对");
  // Held until the window exists. Otherwise two calls for one id could both miss the label and
  // create it twice, or both pass the limit.
  std::lock_guard lock(session_window_lock());
  const std::string label = fmt::format("{}{}", shell::kSessionLabelPrefix, id);
  const auto labels = env.windows.labels ? env.windows.labels() : std::vector<std::string>{};
  // Comes before the limit, so a session that is already open can be brought forward even when no
  // further window may open.
  if (std::find(labels.begin(), labels.end(), label) != labels.end()) {
    if (env.windows.bring_forward) env.windows.bring_forward(label);
    return {};
  }
  const auto open = static_cast<std::size_t>(std::count_if(labels.begin(), labels.end(), [](const std::string& l) {
    return shell::is_session_window_label(l);
  }));
  if (open >= kSessionWindowLimit)
    return kit::fail(fmt::format("会话窗口开得太多了（{} 个），先关掉几个", kSessionWindowLimit));
  SessionWindowSpec spec;
  spec.label = label;
  spec.init_script = session_init_script(id);
  if (env.windows.main_display)
    if (auto display = env.windows.main_display()) spec.position = session_window_position(*display, open);
  if (!env.windows.create) return kit::fail(kit::Error("no window system").context("开不了会话窗口"));
  if (auto made = env.windows.create(spec); !made) return kit::fail(std::move(made.error()).context("开不了会话窗口"));
  if (env.windows.bring_forward) env.windows.bring_forward(label);
  VLOG_INFO(kTarget, "opened session window for {}", id);
  return {};
}

void open_session_window_checked(std::shared_ptr<const WorkspaceEnv> env, std::string id) {
  // The task owns copies of env and id, since it may run after the caller has returned.
  boost::asio::post(env->runtime->pool(), [env, id = std::move(id)] {
    kit::Status outcome = [&]() -> kit::Status {
      auto found = find_session_rollout(env->data_dir / "codex" / "sessions", id);
      if (!found) return kit::fail(std::move(found.error()));
      return open_session_window(*env, id);
    }();
    if (outcome) return;
    VLOG_WARN(kTarget, "session window {}: {}; showing the main window", id, outcome.error().chain());
    if (env->windows.show_main) env->windows.show_main();
  });
}

namespace {

kit::asio::awaitable<app::CommandResult> cmd_session_open(std::shared_ptr<const WorkspaceEnv> env, app::CommandArgs args) {
  auto id = args.text("threadId");
  if (!id) co_return app::reject(id.error());
  // The window system is asked from the blocking pool: creation waits for the main thread.
  auto job = [env, id = std::move(*id)] { return open_session_window(*env, id); };
  auto opened = co_await env->runtime->blocking(std::move(job));
  if (!opened) co_return app::reject(opened.error().chain());
  co_return app::reply_null();
}

}  // namespace

app::CommandRows session_window_command_rows(std::shared_ptr<const WorkspaceEnv> env) {
  app::CommandRows rows;
  // The lambda is no coroutine itself; it passes env by value, so the coroutine's frame keeps its
  // own reference across the wait.
  rows.push_back(app::async_row("session_open", [env](app::CommandArgs args) { return cmd_session_open(env, std::move(args)); }));
  return rows;
}

}  // namespace workspace
