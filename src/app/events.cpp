#include "app/events.h"

#include "app/assistant_link.h"
#include "app/proxy_link.h"
#include "app/shell_adapter.h"
#include "app/voice_link.h"
#include "app/workspace_link.h"
#include "assistant/assistant.h"
#include "kit/log.h"
#include "shell/shell.h"

namespace app {

namespace {

// ---- Call sites of subsystems that come with later issues ----------------------------------------

// Opens or focuses the session window of a conversation once its rollout file is found; the
// main window otherwise.
void open_session_window_checked(shell::Shell& app, const std::string& id) {
  AppHandle* handle = app_handle(app);
  if (!handle) {
    show_main_window(app);
    return;
  }
  workspace::open_session_window_checked(workspace_env(*handle), id);
}

// Ends the voice session that the window owned, as a task of its own.
void cancel_voice_for_window(shell::Shell& app, const std::string& label) {
  if (AppHandle* handle = app_handle(app)) spawn_cancel_voice_for_window(*handle, label);
}

void on_exit(shell::Shell& app) { run_exit_steps(app_handle(app)); }

}  // namespace

void run_exit_steps(AppHandle* handle) {
  if (!handle) return;
  // Every step runs whatever the earlier ones did.
  // 1. Stop the agent's app-server (assistant workspace).
  auto assistant_env = make_assistant_env(*handle);
  (void)assistant::stop_assistant(*assistant_env);
  // 2. Disconnect the proxy and wait for it: system proxy off, core stopped, session.json removed.
  proxy::proxy_exit(proxy_handle(*handle));
  // 3. Take the caffeinate child out of KeepAwake and end it.
  assistant::end_keep_awake(*assistant_env);
  // 4. A wake-up this run asked for: schedule_wake with `at` null, 3 s limit.
  if (assistant::take_wake_pending(*assistant_env)) {
    if (auto cancelled = assistant::cancel_wake_at_exit(*assistant_env); !cancelled)
      VLOG_WARN("virelo_desktop_lib::tasks", "退出时撤唤醒没成功：{}", cancelled.error().chain());
  }
}

std::optional<std::string> session_arg_value(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--session") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[i + 1];
    }
    if (a.starts_with("--session=")) {
      std::string_view value = a.substr(10);
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> session_id_from_link(std::string_view url) {
  constexpr std::string_view kPrefix = "virelo-desktop://";
  if (url.size() < kPrefix.size()) return std::nullopt;
  // The scheme compares without case, as URL parsing lowers it; the host exactly.
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kPrefix.size());
  auto host_end = rest.find_first_of("/?#");
  if (rest.substr(0, host_end) != "session") return std::nullopt;
  std::string_view path = host_end == std::string_view::npos ? std::string_view{} : rest.substr(host_end);
  path = path.substr(0, path.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!shell::is_valid_session_id(path)) return std::nullopt;
  return std::string(path);
}

void show_main_window(shell::Shell& app) {
  auto main = app.window(shell::kMainWindowLabel);
  if (!main) return;
  main->show();
  main->unminimize();
  main->focus();
}

void on_run_event(shell::Shell& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::exit:
      on_exit(app);
      break;
    case shell::RunEvent::Kind::opened:
      for (const auto& url : event.urls)
        if (auto id = session_id_from_link(url)) open_session_window_checked(app, *id);
      break;
    case shell::RunEvent::Kind::reopen:
      show_main_window(app);
      break;
    case shell::RunEvent::Kind::ready:
      break;
  }
}

void on_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::close_requested:
      // The main window only hides: the application lives on in the tray.
      if (window.label() == shell::kMainWindowLabel) {
        event.prevent_close();
        window.hide();
      }
      break;
    case shell::WindowEventKind::destroyed:
      cancel_voice_for_window(window.shell(), window.label());
      if (shell::is_session_window_label(window.label()))
        (void)window.shell().emit_to(shell::kMainWindowLabel, "session://closed", window.label());
      break;
    default:
      break;
  }
}

void on_second_instance(shell::Shell& app, std::vector<std::string> args, std::string /*cwd*/) {
  auto value = session_arg_value(args);
  if (value && shell::is_valid_session_id(*value)) {
    open_session_window_checked(app, *value);
    return;
  }
  show_main_window(app);
}

}  // namespace app
