#include "app/workspace_link.h"

#include "app/backend_link.h"
#include "assistant/assistant.h"

namespace app {

std::shared_ptr<workspace::WorkspaceEnv> workspace_env(AppHandle& app) {
  if (app.workspace) return app.workspace;
  auto env = workspace::make_workspace_env(app.state->data_dir);
  env->runtime = &app.runtime;
  env->clock = &app.clock;
  kit::Runtime* runtime = &app.runtime;
  env->open_path = [runtime](std::string_view path, bool reveal) { return assistant::open_path(*runtime, path, reveal); };
  // The site service shares the backend's account and connected port.
  env->backend = backend_handle(app)->ctx;
  ShellPort* shell = &app.shell;
  env->emit = [shell](std::string_view event, std::string payload) { shell->emit(event, std::move(payload)); };
  if (!app.info.identifier.empty()) env->app_identifier = app.info.identifier;
  env->set_window_title = [shell](std::string_view label, std::string title) {
    return shell->set_window_title(label, std::move(title));
  };
  env->set_window_icon = [shell](std::string_view label, std::string png) {
    return shell->set_window_icon(label, std::move(png));
  };
  app.workspace = env;
  return env;
}

}  // namespace app
