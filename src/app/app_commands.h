// The application core's own commands: status, settings, logs, links, the session and
// assistant windows. Their bodies are in app_commands.cpp.
#pragma once

#include "app/app.h"
#include "command/command.h"

namespace app {

// The rows, bound to `app` (which outlives them).
CommandRows app_command_rows(AppHandle& app);

}  // namespace app
