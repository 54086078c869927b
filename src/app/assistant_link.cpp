#include "app/assistant_link.h"

#include "app/state.h"

namespace app {

std::shared_ptr<const assistant::AssistantEnv> make_assistant_env(AppHandle& app) {
  auto env = std::make_shared<assistant::AssistantEnv>();
  env->runtime = &app.runtime;
  env->clock = &app.clock;
  env->app_version = app.info.version;
  env->data_dir = app.state->data_dir;
  // The state, like the shell, lives until the process ends.
  AppState* state = app.state.get();
  env->assistant_config = [state] { return settings_snapshot(*state).assistant; };
  env->computer_config = [state] { return settings_snapshot(*state).computer; };
  env->update_config = [state](const std::function<kit::Status(assistant::AssistantConfig&, assistant::ComputerConfig&)>& change) {
    return update_settings(*state, [&](Settings& s) { return change(s.assistant, s.computer); });
  };
  ShellPort* shell = &app.shell;
  env->emit = [shell](std::string_view event, std::string payload_json) { shell->emit(event, std::move(payload_json)); };
  return env;
}

}  // namespace app
