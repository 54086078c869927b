// The application core's link to the assistant workspace: the environment it builds from the
// application (runtime, clock, version, data directory, the assistant's settings records and
// their save, the shell's events).
#pragma once

#include <memory>

#include "app/app.h"
#include "assistant/assistant.h"

namespace app {

std::shared_ptr<const assistant::AssistantEnv> make_assistant_env(AppHandle& app);

}  // namespace app
