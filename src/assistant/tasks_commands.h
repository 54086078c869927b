// The command rows of scheduled tasks: storage, keep-awake, the process activity and wake-ups.
#pragma once

#include "command/command.h"

namespace app {
struct AppHandle;
}

namespace assistant {

app::CommandRows task_command_rows(app::AppHandle& app);

}  // namespace assistant
