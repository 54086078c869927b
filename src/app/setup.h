// Start-up setup: runs once on the shell's main thread when its event loop is ready, after the
// shell has created the main window. It opens the data directory and the log, loads the
// state, hands the managed states over, starts the long-lived threads and tasks, creates the
// tray icon and acts on the launch arguments.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/assistant_tick.h"
#include "app/credentials.h"
#include "app/state.h"
#include "command/command.h"
#include "context/app_context.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace app {

struct SetupInputs {
  ShellPort& shell;
  kit::Runtime& runtime;
  const context::AppContext& context;
  std::vector<std::string> args;  // the launch arguments, program path first
  // The credential store of the API key; none means the platform's (the Secret Service).
  std::shared_ptr<CredentialStore> credentials;
  // The backend client's profile check and metadata derivation; without them no cached
  // profile is accepted.
  ProfileChecks profile_checks;
  // The data directory; none means the platform's folder named by the identifier.
  std::optional<std::filesystem::path> data_dir;
  kit::Clock* clock = nullptr;  // none: the real clock
  // Tests that capture the log themselves switch off installing the file logger.
  bool install_logger = true;
  // Rows joined beside every subsystem's (the end-to-end tests' automation commands).
  std::vector<CommandRows> more_commands;
};

// What setup started and hands on: the application handle, and the threads that live as long
// as the process.
struct Started {
  std::unique_ptr<AppHandle> app;
  std::unique_ptr<AssistantTick> assistant_tick;
  bool auto_connect = false;  // handed to the start-up connect
};

// Fails, so that the application does not start, when the data directory cannot be resolved
// or created, or when the tray icon cannot be built.
kit::Result<Started> setup(SetupInputs inputs);

// True when auto-connect is on and an unblocked profile is cached.
bool auto_connect_flag(const AppState& state);

}  // namespace app
