// What the rest of the application calls of the assistant workspace.
//
// Start-up:   app.assistant = make_assistant_state(), app.keep_awake = make_keep_awake(); then
//             the environment (make_assistant_env in src/app/assistant_link.cpp) holds both
// Commands:   assistant_command_rows(env), joined by the dispatcher
// Exit:       stop_assistant(env) (kills and reaps the agent; no exit event), end_keep_awake(env),
//             then when take_wake_pending(env) holds, cancel_wake_at_exit(env)
// Profile:    configure_assistant_from_profile(env, profile json, force)
// Tick:       emit_app_event(env, "assistant://tick")
//
// The rest of src/assistant/ is the workspace's own; code outside it includes only this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/records.h"
#include "command/command.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace assistant {

struct AssistantState;
struct KeepAwake;

std::shared_ptr<AssistantState> make_assistant_state();

// Proxy control's privileged service, as the scheduled tasks' wake-ups use it.
struct ServiceLink {
  std::function<bool()> installed;
  // "schedule_wake" for `at` (Unix seconds), or its cancel (none); `at_exit` takes the exit
  // path's short limit. The error chain holds the service's own text.
  std::function<kit::Status(std::optional<std::int64_t> at, bool at_exit)> schedule_wake;
  // Installs or updates the service (the administrator prompt); a cancelled prompt's error
  // chain holds "取消".
  std::function<kit::asio::awaitable<kit::Status>()> ensure_service;
};

// An authenticated backend request: GET `path` without a body, POST with the JSON body text;
// the backend's answer or its error texts.
using BackendCall =
    std::function<kit::asio::awaitable<kit::Result<kit::Json>>(std::string path, std::optional<std::string> body)>;

// What the application hands the assistant, built by the application once (its runtime,
// clock, shell and settings outlive every body that holds this).
struct AssistantEnv {
  kit::Runtime* runtime = nullptr;
  kit::Clock* clock = nullptr;
  std::string app_version;
  // The data directory; the agent's home, the skills and the components lie under it.
  std::filesystem::path data_dir;
  // The agent's run (none at start) and the skill usage cache.
  std::shared_ptr<AssistantState> agent;
  // The scheduled tasks' state: the keep-awake child, the wake-up pending, the activity held.
  std::shared_ptr<KeepAwake> tasks;
  // The assistant's records as the settings hold them now.
  std::function<AssistantConfig()> assistant_config;
  std::function<ComputerConfig()> computer_config;
  // Read, change, write of the assistant's records under the settings' save lock; a refusal
  // of `change` saves nothing. Blocking: call it off the event loop's thread.
  std::function<kit::Status(const std::function<kit::Status(AssistantConfig&, ComputerConfig&)>& change)> update_config;
  // The synced profile as the backend client caches it; none before the first sync.
  std::function<std::optional<kit::Json>()> profile;
  // A downloaded component's file by name ("codex", "node"): beside the program, else in the
  // data directory's engine folder; none when neither holds it.
  std::function<std::optional<std::filesystem::path>(std::string_view name)> component_file;
  // The backend client's request, over its routes (direct, then the proxy while connected).
  BackendCall backend_call;
  ServiceLink service;
  // An event to every window.
  std::function<void(std::string_view event, std::string payload_json)> emit;
};

app::CommandRows assistant_command_rows(std::shared_ptr<const AssistantEnv> env);

// Stops the running agent, if any.
kit::Status stop_assistant(const AssistantEnv& env);

// Takes the managed endpoint from a synced profile, unless the user chose an own endpoint
// (or `force`). Never fails: a failed save is logged.
void configure_assistant_from_profile(const AssistantEnv& env, const kit::Json& profile, bool force);

// Emits `event` to every window with a null payload.
kit::Status emit_app_event(const AssistantEnv& env, std::string_view event);

// The assistant's keep-awake child, none at start.
std::shared_ptr<KeepAwake> make_keep_awake();
// Takes the keep-awake child out of its state and ends it.
void end_keep_awake(const AssistantEnv& env);

// True, once, when a wake-up this run asked the service for may still be scheduled; clears it.
bool take_wake_pending(const AssistantEnv& env);
// Cancels the wake-up through the service with the short exit limit.
kit::Status cancel_wake_at_exit(const AssistantEnv& env);

// Opens or reveals the path from the front end (a leading "~/" expanded) through "open"; a
// program or script asks the user first, and a declined confirmation is success. The opener
// is not waited for: `runtime` reaps it. Blocking: the confirmation waits for the user.
kit::Status open_path(kit::Runtime& runtime, std::string_view text, bool reveal);

// Holds or lets go of the process activity for `owner` ("tasks", "remote").
void hold_activity(const AssistantEnv& env, const std::string& owner, bool on);
// The commands for files, pictures and the computer-use screen (joined into the rows above).
app::CommandRows file_command_rows(std::shared_ptr<const AssistantEnv> env);

// Starts the "live-frames" thread that follows `events_path` for the life of the process.
kit::Status start_live_frames(std::shared_ptr<const AssistantEnv> env, const std::filesystem::path& events_path);

}  // namespace assistant
