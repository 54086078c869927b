// The command rows of scheduled tasks: storage, keep-awake, the process activity and wake-ups.
#pragma once

#include <memory>

#include "assistant/assistant.h"
#include "command/command.h"

namespace assistant {

app::CommandRows task_command_rows(std::shared_ptr<const AssistantEnv> env);

}  // namespace assistant
