// The application core on the real shell: the ShellPort over shell::Shell, the setup handler the
// shell runs once, and the command handler that hands the pages' calls to the dispatcher.
#pragma once

#include <functional>
#include <string>

#include "kit/error.h"
#include "shell/shell.h"

namespace app {

// The shell's setup handler: runs the application's start-up setup over the real shell and
// keeps what it started as a managed state of the shell's application.
kit::Status setup_on_shell(shell::Shell& app);

// The shell's command handler: application commands go to dispatch_command. False for a name
// it does not know, which the shell rejects as not found.
bool dispatch_from_shell(shell::CommandCall& call);

struct TrayMenu;
// Creates the tray icon "main" with this menu and tooltip and the application's icon at the
// tray's size; `on_menu` gets the id of each clicked item. The shell's error when it cannot.
kit::Status create_main_tray(shell::Shell& app, const TrayMenu& menu, std::string tooltip,
                             std::function<void(const std::string&)> on_menu);

struct AppHandle;
// The application handle once setup ran, or nullptr before.
AppHandle* app_handle(shell::Shell& app);

}  // namespace app
