#include "app/main_window.h"

namespace app {

void show_main_window(ShellPort& shell) {
  if (!shell.window_exists(kMainWindow)) return;
  (void)shell.show_window(kMainWindow);
  (void)shell.unminimize_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
}

std::optional<std::string> launch_session_candidate(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--session";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kFlag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > kFlag.size() && a.starts_with(kFlag) && a[kFlag.size()] == '=') return a.substr(kFlag.size() + 1);
  }
  return std::nullopt;
}

}  // namespace app
