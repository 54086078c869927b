#include "app/events.h"

#include "app/proxy_link.h"
#include "app/shell_adapter.h"
#include "app/voice_link.h"
#include "assistant/assistant.h"
#include "kit/log.h"
#include "shell/app.h"
#include "shell/labels.h"

namespace app {

namespace {

// ---- Call sites of subsystems that come with later issues ----------------------------------------

// Opens or focuses the session window of a conversation. Until session windows exist no
// conversation can be found, so this takes the path of a session that cannot open.
void open_session_window_checked(shell::App& app, const std::string& id) {
  VLOG_WARN("virelo_desktop_lib::session", "session window {}: 没有这个会话; showing the main window", id);
  show_main_window(app);
}

// Ends the voice session that the window owned, as a task of its own.
void cancel_voice_for_window(shell::App& app, const std::string& label) {
  if (AppHandle* handle = app_handle(app)) spawn_cancel_voice_for_window(*handle, label);
}

// Exit step 1: stop the agent's app-server (assistant workspace).
void stop_assistant_at_exit(shell::App& app) {
  if (AppHandle* handle = app_handle(app)) (void)assistant::stop_assistant(*handle);
}
// Exit step 2: disconnect the proxy and wait for it: system proxy off, core stopped,
// session.json removed.
void block_on_disconnect(shell::App& app) {
  if (AppHandle* handle = app_handle(app)) proxy::proxy_exit(proxy_handle(*handle));
}
// Exit step 3: take the caffeinate child out of KeepAwake and end it.
void release_keep_awake_at_exit(shell::App& app) {
  if (AppHandle* handle = app_handle(app)) assistant::end_keep_awake(*handle);
}
// Exit step 4's request: schedule_wake with `at` null, 3 s limit.
kit::Status cancel_wake_request(shell::App&) { return assistant::cancel_wake_at_exit(); }

// ---- Exit ----------------------------------------------------------------------------------------

void on_exit(shell::App& app) {
  // Every step runs whatever the earlier ones did.
  stop_assistant_at_exit(app);
  block_on_disconnect(app);
  release_keep_awake_at_exit(app);
  if (assistant::wake_pending.exchange(false)) {
    if (auto cancelled = cancel_wake_request(app); !cancelled)
      VLOG_WARN("virelo_desktop_lib::tasks", "退出时撤唤醒没成功：{}", cancelled.error().chain());
  }
}

}  // namespace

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

void show_main_window(shell::App& app) {
  auto main = app.window(shell::kMainWindowLabel);
  if (!main) return;
  main->show();
  main->unminimize();
  main->focus();
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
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
      cancel_voice_for_window(window.app(), window.label());
      if (shell::is_session_window_label(window.label()))
        (void)window.app().emit_to(shell::kMainWindowLabel, "session://closed", window.label());
      break;
    default:
      break;
  }
}

void on_second_instance(shell::App& app, std::vector<std::string> args, std::string /*cwd*/) {
  auto value = session_arg_value(args);
  if (value && shell::is_valid_session_id(*value)) {
    open_session_window_checked(app, *value);
    return;
  }
  show_main_window(app);
}

}  // namespace app
