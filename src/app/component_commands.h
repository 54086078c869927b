// The assistant engine's commands and the application's view for component installation:
// the data directory, the account, the connected mixed port and events to every window.
#pragma once

#include "app/dispatcher.h"
#include "backend/backend.h"

namespace app {

backend::ComponentEnv component_env(AppHandle& app);

kit::asio::awaitable<CommandResult> cmd_assistant_engine_install(AppHandle& app, CommandArgs args);
kit::asio::awaitable<CommandResult> cmd_assistant_engine_status(AppHandle& app, CommandArgs args);

// The rows this part adds to the command table.
CommandRows component_command_rows(AppHandle& app);

}  // namespace app
