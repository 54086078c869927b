// The application handle: what command bodies, the tray handler and background tasks reach
// the application through. Built once by setup and alive until the process ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/shell_port.h"
#include "app/state.h"
#include "app_context.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace assistant {
struct AssistantState;
struct KeepAwake;
}

namespace voice {
struct VoiceCommandEnv;
}

namespace remote {
struct Remote;
}

namespace app {

class CommandTable;

// Constants of the application context that the core reads.
struct AppInfo {
  std::string product_name = "Virelo";
  std::string version;     // "1.1.1"
  std::string identifier;  // "com.virelo.desktop"
  context::UpdaterConfiguration updater;  // the updater plug-in's key and default endpoint
  std::filesystem::path program_dir;      // the tree an update replaces; empty: the executable's
};

struct AppHandle {
  std::shared_ptr<AppState> state;  // managed state: the first one handed to the shell
  ShellPort& shell;
  kit::Runtime& runtime;
  AppInfo info;
  kit::Clock& clock = kit::real_clock();
  // Every subsystem's command rows, joined by install_commands before the first call.
  std::shared_ptr<const CommandTable> commands;
  // The agent's run (empty while none runs); made by setup, alive until the process ends.
  std::shared_ptr<assistant::AssistantState> assistant;
  // The assistant's keep-awake child (none at start); made by setup after the agent's state.
  std::shared_ptr<assistant::KeepAwake> keep_awake;
  // Voice input's state and environment (no session, no warm recogniser at start); made by
  // setup after the agent's state.
  std::shared_ptr<voice::VoiceCommandEnv> voice;
  // Remote control's state (loaded at start-up, its runtime part empty); made last by setup.
  std::shared_ptr<remote::Remote> remote;
};

}  // namespace app
