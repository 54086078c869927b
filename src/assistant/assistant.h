// What the rest of the application calls of the assistant workspace.
//
// Start-up:   app.assistant = make_assistant_state()   (empty: no agent runs)
// Commands:   assistant_command_rows(app), joined by the dispatcher
// Exit:       stop_assistant(app)   (kills and reaps the agent; no exit event)
// Profile:    configure_assistant_from_profile(app, state, profile json, force)
// Tick:       emit_app_event(app, "assistant://tick")
// Tasks:      app.keep_awake = make_keep_awake() at start-up; at exit end_keep_awake(app), then
//             when take_wake_pending(app) holds, cancel_wake_at_exit()
//
// The rest of src/assistant/ is the workspace's own; code outside it includes only this header.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "assistant/records.h"
#include "command/command.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace app {
struct AppHandle;
struct AppState;
}  // namespace app

namespace assistant {

struct AssistantState;
struct KeepAwake;

std::shared_ptr<AssistantState> make_assistant_state();

// What the application hands the assistant, built by the application once (its runtime,
// clock, shell and settings outlive every body that holds this).
struct AssistantEnv {
  kit::Runtime* runtime = nullptr;
  kit::Clock* clock = nullptr;
  std::string app_version;
  // The data directory; the agent's home, the skills and the components lie under it.
  std::filesystem::path data_dir;
  // The assistant's records as the settings hold them now.
  std::function<AssistantConfig()> assistant_config;
  std::function<ComputerConfig()> computer_config;
  // Read, change, write of the assistant's records under the settings' save lock; a refusal
  // of `change` saves nothing. Blocking: call it off the event loop's thread.
  std::function<kit::Status(const std::function<kit::Status(AssistantConfig&, ComputerConfig&)>& change)> update_config;
  // An event to every window.
  std::function<void(std::string_view event, std::string payload_json)> emit;
};

app::CommandRows assistant_command_rows(app::AppHandle& app, std::shared_ptr<const AssistantEnv> env);

// Stops the running agent, if any.
kit::Status stop_assistant(app::AppHandle& app);

// Takes the managed endpoint from a synced profile, unless the user chose an own endpoint
// (or `force`). Never fails: a failed save is logged.
void configure_assistant_from_profile(app::AppHandle& app, app::AppState& state, const kit::Json& profile, bool force);

// Emits `event` to every window with a null payload.
kit::Status emit_app_event(app::AppHandle& app, std::string_view event);

// The assistant's keep-awake child, none at start.
std::shared_ptr<KeepAwake> make_keep_awake();
// Takes the keep-awake child out of its state and ends it.
void end_keep_awake(app::AppHandle& app);

// True, once, when a wake-up this run asked the service for may still be scheduled; clears it.
bool take_wake_pending(app::AppHandle& app);
// Cancels the wake-up through the service with the short exit limit.
kit::Status cancel_wake_at_exit();

// Opens or reveals the path from the front end (a leading "~/" expanded) through "open"; a
// program or script asks the user first, and a declined confirmation is success. The opener
// is not waited for: `runtime` reaps it. Blocking: the confirmation waits for the user.
kit::Status open_path(kit::Runtime& runtime, std::string_view text, bool reveal);

// Holds or lets go of the process activity for `owner` ("tasks", "remote").
void hold_activity(const std::string& owner, bool on);
// The commands for files, pictures and the computer-use screen (joined into the rows above).
app::CommandRows file_command_rows(std::shared_ptr<const AssistantEnv> env);

// Starts the "live-frames" thread that follows `events_path` for the life of the process.
kit::Status start_live_frames(app::AppHandle& app, const std::filesystem::path& events_path);

}  // namespace assistant
