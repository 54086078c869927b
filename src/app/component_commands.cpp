#include "app/component_commands.h"

#include "app/backend_link.h"

namespace app {

backend::ComponentEnv component_env(AppHandle& app) {
  backend::ComponentEnv env;
  // The same backend context as the backend's own commands: one account and one connected port.
  env.backend = backend_handle(app)->ctx;
  auto state = app.state;
  env.data_dir = state->data_dir;
  ShellPort* shell = &app.shell;
  env.emit = [shell](std::string_view event, std::string payload) { shell->emit(event, std::move(payload)); };
  env.installs = state->component_installs;
  return env;
}

kit::asio::awaitable<CommandResult> cmd_assistant_engine_install(AppHandle& app, CommandArgs /*args*/) {
  auto install = backend::assistant_engine_install(component_env(app));
  auto done = co_await std::move(install);
  // The engine's install command answers with the whole chain, so the cause shows.
  if (!done) co_return reject(done.error().chain());
  co_return reply_null();
}

kit::asio::awaitable<CommandResult> cmd_assistant_engine_status(AppHandle& app, CommandArgs /*args*/) {
  auto status = backend::assistant_engine_status(component_env(app));
  auto text = co_await std::move(status);
  co_return JsonText{std::move(text)};
}

CommandRows component_command_rows(AppHandle& app) {
  AppHandle* a = &app;
  CommandRows rows;
  rows.push_back(async_row("assistant_engine_install",
                           [a](CommandArgs args) { return cmd_assistant_engine_install(*a, std::move(args)); }));
  rows.push_back(async_row("assistant_engine_status",
                           [a](CommandArgs args) { return cmd_assistant_engine_status(*a, std::move(args)); }));
  return rows;
}

}  // namespace app
