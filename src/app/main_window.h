// The main window and the session id rule shared by launch arguments, second launches and
// session links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_port.h"

namespace app {

inline constexpr const char* kMainWindow = "main";

// Shows the window "main", then unminimises and focuses it; each failure is ignored. Nothing
// happens without a main window.
void show_main_window(ShellPort& shell);

// The candidate session id of start-up's launch arguments (program path first): the argument
// after "--session", or the rest of "--session=...". The first match ends the scan; the
// candidate is not checked here.
std::optional<std::string> launch_session_candidate(const std::vector<std::string>& args);

}  // namespace app
