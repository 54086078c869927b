// The application core's link to the assistant workspace: the environment it builds from the
// application (runtime, clock, version, data directory, the agent's and the scheduled tasks'
// state, the assistant's settings records and their save, the synced profile, component files,
// the backend's request, proxy control's service, the shell's events). Every env made from one
// handle shares the same state, so building one where it is needed is cheap and safe.
#pragma once

#include <memory>

#include "app/app.h"
#include "assistant/assistant.h"

namespace app {

std::shared_ptr<const assistant::AssistantEnv> make_assistant_env(AppHandle& app);

}  // namespace app
