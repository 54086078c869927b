/*
 * Fills the voice module's environment with callbacks into the application's shell and backend,
 * and spawns the cancel for a closed window. The callbacks keep plain pointers to the AppHandle
 * and its shell, so both must outlive the returned environment.
 */
#include "app/voice_link.h"

#include "app/component_commands.h"
#include "backend/components.h"
#include "backend/manifest.h"

namespace app {

std::shared_ptr<voice::VoiceCommandEnv> make_voice_env(AppHandle& app) {
  auto env = std::make_shared<voice::VoiceCommandEnv>();
  auto v = std::make_shared<voice::VoiceEnv>();
  ShellPort* shell = &app.shell;
  v->emit = [shell](const std::string& event, const std::string& payload) { shell->emit(event, payload); };
  v->clock = &app.clock;
  v->executor = app.runtime.executor();
  v->data_dir = app.state->data_dir;
  // Asked of v itself, so this stays after data_dir is set.
  v->recognizer.owned_component_dir = v->component_dir();
  env->voice = v;
  env->state = std::make_shared<voice::VoiceState>();
  env->runtime = &app.runtime;
  env->platform = std::string(backend::kManifestPlatform);
  AppHandle* handle = &app;
  // component_env is called on every fetch, not captured once, so each uses the application's
  // state at that moment.
  env->fetch_manifest = [handle]() { return backend::fetch_manifest(component_env(*handle).backend, backend::kVoiceComponent); };
  env->install_component = [handle](backend::Manifest m) {
    return backend::install_component(component_env(*handle), backend::kVoiceComponent, std::move(m));
  };
  env->window_exists = [shell](const std::string& label) { return shell->window_exists(label); };
  env->capture = voice::pulse_capture_backend();
  return env;
}

void spawn_cancel_voice_for_window(AppHandle& app, const std::string& label) {
  // Without a voice environment there is nothing to cancel.
  if (app.voice) app.runtime.spawn(voice::cancel_voice_for_window(app.voice, label));
}

}  // namespace app
