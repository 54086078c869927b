#include "app/setup.h"

#include <fmt/format.h>

#include "app/assistant_link.h"
#include "app/backend_link.h"
#include "app/log.h"
#include "app/main_window.h"
#include "app/workspace_link.h"
#include "app/dispatcher.h"
#include "app/proxy_link.h"
#include "app/voice_link.h"
#include "app/remote_link.h"
#include "app/update.h"
#include "app/tray.h"
#include "assistant/assistant.h"
#include "proxy/proxy.h"
#include "shell/shell.h"
#include "kit/fs.h"
#include "kit/log.h"
#include "kit/paths.h"

namespace app {

namespace {

// ---- Steps that belong to subsystems not yet part of the program. Each is called from its
// place in the start-up order and gets its body with its subsystem.

// Remote control's state: the identity key and remote.json, loaded or made (setup's
// remote-control step, before the application state is loaded).
std::shared_ptr<remote::Remote> load_remote_state(const std::filesystem::path& data_dir) {
  return remote::load_remote(data_dir);
}


// Comes with the assistant workspace, voice input and remote control: hand the managed states
// AssistantState, VoiceState, KeepAwake and Remote to the shell, in this order, after AppState.
void manage_later_states(AppHandle& app, std::shared_ptr<remote::Remote> loaded_remote) {
  app.assistant = assistant::make_assistant_state();
  app.voice = make_voice_env(app);
  app.keep_awake = assistant::make_keep_awake();
  app.remote = make_remote_env(app, std::move(loaded_remote));
}

// The "remote-send" thread, the remote tick task, the relay when remote control is enabled,
// and remote keep-awake.
void start_remote(AppHandle& app) {
  if (app.remote) remote::start_remote(app.remote);
}

// Comes with the assistant workspace: the "live-frames" thread watching live/events.jsonl.
void start_live_frames(AppHandle& app, const std::filesystem::path& events_path) {
  if (auto started = assistant::start_live_frames(make_assistant_env(app), events_path); !started)
    VLOG_WARN(kLogTarget, "画中画：起不来盯事件文件的线程：{}", started.error().chain());
}

// The four background tasks, in this order: background_sync, poll_service_status,
// update_check_loop, startup_connect(auto_connect). The update check comes with updates.
void start_background_tasks(AppHandle& app, bool auto_connect) {
  start_background_sync(app);
  start_service_status_poll(app);
  start_update_check_loop(app);
  start_startup_connect(app, auto_connect);
}

// Checks that the conversation exists, then opens its window; the main window otherwise.
void open_session_window_checked(AppHandle& app, const std::string& id) {
  workspace::open_session_window_checked(workspace_env(app), id);
}

// The API key, read off the start-up path: the credential store may wait on the session
// keyring (starting it, an unlock prompt) for as long as it likes, and nothing at start-up needs
// the key. A save that comes first reads it itself.
kit::asio::awaitable<void> read_stored_key_in_background(kit::Runtime& runtime, std::shared_ptr<AppState> state) {
  auto job = [state] { load_stored_key(*state); };
  co_await runtime.blocking(std::move(job));
}

AppInfo app_info(const context::AppContext& ctx) {
  AppInfo info;
  if (!ctx.config.product_name.empty()) info.product_name = ctx.config.product_name;
  info.version = !ctx.package.version.empty() ? ctx.package.version : ctx.config.version;
  info.identifier = ctx.config.identifier;
  info.updater = ctx.config.updater;
  return info;
}

}  // namespace

bool auto_connect_flag(const AppState& state) {
  if (!settings_snapshot(state).auto_connect) return false;
  auto meta = profile_meta_snapshot(state);
  return meta && !meta->blocked_reason;
}

kit::Result<Started> setup(SetupInputs in) {
  AppInfo info = app_info(in.context);
  kit::Clock& clock = in.clock ? *in.clock : kit::real_clock();

  // 1. The data directory, private to the user.
  std::filesystem::path data_dir;
  if (in.data_dir) {
    data_dir = *in.data_dir;
  } else {
    if (info.identifier.empty()) return kit::fail("无法确定数据目录：应用标识为空");
    data_dir = platform::data_dir(info.identifier);
    if (data_dir.empty()) return kit::fail("无法确定数据目录");
  }
  if (auto made = kit::ensure_dir(data_dir, 0700); !made)
    return kit::fail(std::move(made.error()).context(fmt::format("无法创建数据目录 {}", data_dir.string())));

  // 2-4. The log ring, the file logger and the start-up line.
  auto ring = std::make_shared<LogRing>();
  if (in.install_logger) install_file_logger(data_dir, ring);
  VLOG_INFO(kLogTarget, "Virelo {} starting, data dir {}", info.version, data_dir.string());

  // 5. Remote control's state.
  auto loaded_remote = load_remote_state(data_dir);

  // 6. The application state; it cannot fail.
  std::shared_ptr<CredentialStore> credentials = in.credentials ? in.credentials : make_secret_service_store();
  auto state = load_app_state(data_dir, ring, std::move(credentials), in.profile_checks, KeyRead::later);
  in.runtime.spawn(read_stored_key_in_background(in.runtime, state));

  // 7-8. Clean up after an earlier run that did not end cleanly.
  proxy::kill_leftover_cores();
  proxy::clear_leftover_system_proxy(data_dir);

  // 9. Auto-connect: on, and an unblocked profile cached.
  bool auto_connect = auto_connect_flag(*state);

  // 10. The managed states, AppState first, before any thread or task starts.
  Started started;
  started.auto_connect = auto_connect;
  started.app = std::make_unique<AppHandle>(AppHandle{state, in.shell, in.runtime, info, clock});
  AppHandle& app = *started.app;
  manage_later_states(app, std::move(loaded_remote));
  // Every subsystem's commands, before the page can call any; a name given twice is a fault
  // of the build, and the application does not start with it.
  if (auto joined = install_commands(app, std::move(in.more_commands)); !joined) return kit::fail(std::move(joined.error()));

  // 12-15. Remote control and live frames.
  start_remote(app);
  start_live_frames(app, data_dir / "live" / "events.jsonl");

  // 16. The tray icon, with the menu of the present (idle) state.
  TrayView view = tray_view(app);
  if (auto tray = in.shell.create_tray(view.menu, view.tooltip); !tray)
    return kit::fail(std::move(tray.error()).context("无法创建托盘图标"));

  // 11. The assistant tick. It starts once the tray exists, so a start that fails for want of
  // a tray leaves no thread behind; its first tick is still 30 s after start-up.
  started.assistant_tick = std::make_unique<AssistantTick>(in.shell, in.runtime, clock);

  // 17. Launch arguments: a session window, or a hidden main window for a login launch.
  auto candidate = launch_session_candidate(in.args);
  if (candidate && shell::is_valid_session_id(*candidate)) {
    if (in.shell.window_exists(kMainWindow)) (void)in.shell.hide_window(kMainWindow);
    open_session_window_checked(app, *candidate);
  } else if (std::find(in.args.begin(), in.args.end(), "--minimized") != in.args.end()) {
    if (in.shell.window_exists(kMainWindow)) (void)in.shell.hide_window(kMainWindow);
  }

  // 18. The background tasks.
  start_background_tasks(app, auto_connect);
  return started;
}

}  // namespace app
