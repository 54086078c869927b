/*
 * Builds the workspace module's environment on first use and keeps it in app.workspace, so later
 * calls return the same object. Its callbacks hold plain pointers to the application's runtime and
 * shell, which must outlive it.
 */
#include "app/workspace_link.h"

#include "app/backend_link.h"
#include "app/main_window.h"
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
  // An empty identifier leaves the value make_workspace_env chose.
  if (!app.info.identifier.empty()) env->app_identifier = app.info.identifier;
  env->set_window_title = [shell](std::string_view label, std::string title) {
    return shell->set_window_title(label, std::move(title));
  };
  env->set_window_icon = [shell](std::string_view label, std::string png) {
    return shell->set_window_icon(label, std::move(png));
  };
  env->windows.labels = [shell] { return shell->window_labels(); };
  // Shown, then unminimized, then focused; the results are dropped so that one failing step does
  // not stop the next.
  env->windows.bring_forward = [shell](std::string_view label) {
    (void)shell->show_window(label);
    (void)shell->unminimize_window(label);
    (void)shell->focus_window(label);
  };
  // Copies field by field between the two window types, so a field added to the spec has no effect
  // until it is copied here.
  env->windows.create = [shell](const workspace::SessionWindowSpec& spec) {
    NewWindow n;
    n.label = spec.label;
    n.page = spec.page;
    n.title = spec.title;
    n.width = spec.width;
    n.height = spec.height;
    n.min_width = spec.min_width;
    n.min_height = spec.min_height;
    n.init_script = spec.init_script;
    n.position = spec.position;
    return shell->create_window(n);
  };
  env->windows.main_display = [shell]() -> std::optional<workspace::DisplayArea> {
    auto d = shell->main_display();
    if (!d) return std::nullopt;
    // Filled by position, so the order must match DisplayArea's members.
    return workspace::DisplayArea{d->scale, d->x, d->y, d->width, d->height};
  };
  env->windows.show_main = [shell] { show_main_window(*shell); };
  // Stored only once every callback is in place.
  app.workspace = env;
  return env;
}

}  // namespace app
