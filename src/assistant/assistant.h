// What the rest of the application calls of the assistant workspace.
//
// Start-up:   app.assistant = make_assistant_state()   (empty: no agent runs)
// Commands:   assistant_command_rows(app), joined by the dispatcher
// Exit:       stop_assistant(app)   (kills and reaps the agent; no exit event)
// Profile:    configure_assistant_from_profile(app, state, profile json, force)
// Tick:       emit_app_event(app, "assistant://tick")
//
// The rest of src/assistant/ is the workspace's own; code outside it includes only this header.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/command.h"
#include "kit/error.h"
#include "kit/json.h"

namespace app {
struct AppHandle;
struct AppState;
}  // namespace app

namespace assistant {

struct AssistantState;

std::shared_ptr<AssistantState> make_assistant_state();

app::CommandRows assistant_command_rows(app::AppHandle& app);

// Stops the running agent, if any.
kit::Status stop_assistant(app::AppHandle& app);

// Takes the managed endpoint from a synced profile, unless the user chose an own endpoint
// (or `force`). Never fails: a failed save is logged.
void configure_assistant_from_profile(app::AppHandle& app, app::AppState& state, const kit::Json& profile, bool force);

// Emits `event` to every window with a null payload.
kit::Status emit_app_event(app::AppHandle& app, std::string_view event);

// The commands for files, pictures and the computer-use screen (joined into the rows above).
app::CommandRows file_command_rows(app::AppHandle& app);

// Starts the "live-frames" thread that follows `events_path` for the life of the process.
kit::Status start_live_frames(app::AppHandle& app, const std::filesystem::path& events_path);

}  // namespace assistant
