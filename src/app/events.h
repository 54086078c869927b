// The application's handlers of run events (exit, opened links, reopen), window events and
// second launches, and the shared operation that brings the main window forward.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
class Window;
struct WindowEvent;
struct RunEvent;
}  // namespace shell

namespace app {

struct AppHandle;

void on_run_event(shell::Shell& app, const shell::RunEvent& event);
// The exit steps on the application's handle (none before setup, and then nothing runs): the
// agent stopped, the proxy disconnected, the keep-awake child ended, a pending wake-up
// cancelled.
void run_exit_steps(AppHandle* handle);
void on_window_event(const shell::Window& window, const shell::WindowEvent& event);
void on_second_instance(shell::Shell& app, std::vector<std::string> args, std::string cwd);
// Shows, unminimises and focuses the window "main", in that order; nothing without it.
void show_main_window(shell::Shell& app);

// The value of the first session launch argument ("--session ID" or "--session=ID"), walking
// from the program path on. None when there is none, or when its value is missing or empty.
// The value is not checked: callers test it with shell::is_valid_session_id.
std::optional<std::string> session_arg_value(std::span<const std::string> args);
// The session id of a link "virelo-desktop://session/ID" (leading and trailing "/" of the path
// removed), when the scheme and host match and the id is valid.
std::optional<std::string> session_id_from_link(std::string_view url);

}  // namespace app
