#include "app/app_commands.h"

#include <fmt/format.h>

#include "app/main_window.h"
#include "app/proxy_link.h"
#include "app/status.h"
#include "kit/log.h"

namespace app {

namespace {

CommandResult cmd_get_status(AppHandle& app, const CommandArgs&) {
  return JsonText{status_reply(*app.state, app.info.version)};
}

CommandResult cmd_get_settings(AppHandle& app, const CommandArgs&) {
  return reply(settings_for_front_end(settings_snapshot(*app.state)));
}

CommandResult cmd_get_logs(AppHandle& app, const CommandArgs&) {
  std::vector<std::string> lines = app.state->logs->lines();
  bool tun_active = app.state->conn.with([](const proxy::ConnectionState& c) { return c.tun_active; });
  // A core run by the service logs to its own file; an application-run core's lines are in
  // the ring already.
  if (tun_active)
    for (auto& line : core_log_tail(300)) lines.push_back(std::move(line));
  return reply(kit::Json(std::move(lines)));
}

CommandResult cmd_open_url(AppHandle& app, const CommandArgs& args) {
  auto url = args.text("url");
  if (!url) return reject(url.error());
  // Only web links: a file, mail or custom-scheme URL could start a program.
  if (!url->starts_with("https://") && !url->starts_with("http://")) return reject("只允许打开 http(s) 链接");
  if (auto opened = app.shell.open_url(*url); !opened) return reject(opened.error());
  return reply_null();
}

CommandResult cmd_reveal_logs(AppHandle& app, const CommandArgs&) {
  if (auto opened = app.shell.open_url(app.state->data_dir.string()); !opened) return reject(opened.error());
  return reply_null();
}

CommandResult cmd_session_show_main(AppHandle& app, const CommandArgs&) {
  show_main_window(app.shell);
  return reply_null();
}

CommandResult cmd_assistant_restart(AppHandle& app, const CommandArgs&) {
  // The restart runs the exit handling (agent and keep-awake children end with this process)
  // and then starts the new instance. The page goes away with its window; the null answer
  // only keeps the one-answer rule of the bridge.
  app.shell.restart_app();
  return reply_null();
}

CommandResult cmd_assistant_window(AppHandle& app, const CommandArgs& args) {
  auto large = args.boolean("large");
  if (!large) return reject(large.error());
  ShellPort& sh = app.shell;
  if (!sh.window_exists(kMainWindow)) return reject("no main window");
  // Each step is tried even when an earlier one failed.
  if (*large) {
    (void)sh.set_window_resizable(kMainWindow, true);
    (void)sh.set_window_min_size(kMainWindow, 720, 560);
    (void)sh.set_window_size(kMainWindow, 1040, 740);
  } else {
    (void)sh.set_window_min_size(kMainWindow, 400, 640);
    (void)sh.set_window_size(kMainWindow, 400, 640);
    (void)sh.set_window_resizable(kMainWindow, false);
  }
  (void)sh.center_window(kMainWindow);
  return reply_null();
}

CommandResult cmd_assistant_notify(AppHandle& app, const CommandArgs& args) {
  auto title = args.text("title");
  if (!title) return reject(title.error());
  auto body = args.text("body");
  if (!body) return reject(body.error());
  app.shell.notify(*title, *body);
  return reply_null();
}

// The calling window's page has let its conversations or other large trees go; `thorough` when
// it shows next to nothing now.
CommandResult cmd_collect_page_garbage(AppHandle& app, const CommandArgs& args) {
  auto thorough = args.optional_bool("thorough");
  if (!thorough) return reject(thorough.error());
  if (auto asked = app.shell.collect_page_garbage(args.window_label(), thorough->value_or(false)); !asked)
    return reject(asked.error());
  return reply_null();
}

kit::asio::awaitable<CommandResult> cmd_set_settings(AppHandle& app, CommandArgs args) {
  auto incoming = args.record<Settings>("settings", settings_from_value);
  if (!incoming) co_return reject(incoming.error());
  Settings wanted = std::move(*incoming);
  const Settings before = settings_snapshot(*app.state);

  // The checks come before launch at login changes, so a refused call changes nothing.
  if (wanted.tun && !before.tun && !service_installed()) co_return reject("TUN 模式需要先安装系统服务");
  // Ports below 1024 need privileges the core does not have. 0 stays: the connect sequence
  // reads it as "search from the default port".
  if (wanted.mixed_port != 0 && wanted.mixed_port < 1024)
    co_return reject(fmt::format("本地端口必须在 1024 到 65535 之间：{}", wanted.mixed_port));

  bool autostart_changed = wanted.autostart != before.autostart;
  if (autostart_changed) {
    if (auto r = app.shell.set_autostart(wanted.autostart); !r)
      co_return reject(fmt::format("设置开机启动失败：{}", r.error().message()));
  }

  Settings old, saved;
  auto save = [&]() -> kit::Status {
    return update_settings(*app.state, [&](Settings& s) -> kit::Status {
      old = s;
      Settings next = wanted;
      // The page never sees the key (get_settings answers ""): "" keeps the stored one.
      assistant::keep_stored_key_if_empty(next.assistant, s.assistant);
      if (next.mode != s.mode) ++app.state->mode_writes;
      s = next;
      saved = next;
      return {};
    });
  };
  auto r = co_await app.runtime.blocking(std::move(save));
  if (!r) {
    // Nothing was saved, so launch at login goes back to what the settings still say.
    if (autostart_changed) (void)app.shell.set_autostart(before.autostart);
    co_return reject(r.error());
  }

  if (auto carried = co_await carry_settings_to_connection(app, old, saved); !carried) co_return reject(carried.error());
  co_return reply_null();
}

}  // namespace

CommandRows app_command_rows(AppHandle& app) {
  AppHandle* a = &app;
  auto sync = [a](std::string name, CommandResult (*body)(AppHandle&, const CommandArgs&)) {
    return sync_row(std::move(name), [a, body](const CommandArgs& args) { return body(*a, args); });
  };
  CommandRows rows;
  rows.push_back(sync("get_status", cmd_get_status));
  rows.push_back(sync("get_settings", cmd_get_settings));
  rows.push_back(sync("get_logs", cmd_get_logs));
  rows.push_back(sync("open_url", cmd_open_url));
  rows.push_back(sync("reveal_logs", cmd_reveal_logs));
  rows.push_back(sync("session_show_main", cmd_session_show_main));
  rows.push_back(sync("assistant_restart", cmd_assistant_restart));
  rows.push_back(sync("assistant_window", cmd_assistant_window));
  rows.push_back(sync("assistant_notify", cmd_assistant_notify));
  rows.push_back(sync("collect_page_garbage", cmd_collect_page_garbage));
  rows.push_back(async_row("set_settings", [a](CommandArgs args) { return cmd_set_settings(*a, std::move(args)); }));
  return rows;
}

}  // namespace app
