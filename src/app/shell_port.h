// What the application core needs from the web-view shell: windows by label, events to the
// pages, the tray, the system browser, notifications, launch at login, exit and restart.
// The real shell adapts to this port; tests use the recording FakeShell.
//
// Threads: the shell's widgets live on its main thread, but every method may be called from
// any thread (command bodies run on the runtime's blocking pool): the shell answers queries
// from its window registry and posts widget work to its main thread, never making the caller
// wait for it. A Status reports only what can be known at once (no such window).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace app {

// One entry of the tray menu.
struct TrayItem {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  std::string id;    // reported back to on_tray_menu when clicked; empty for separators
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
  bool operator==(const TrayItem&) const = default;
};

struct TrayMenu {
  std::vector<TrayItem> items;
  bool operator==(const TrayMenu&) const = default;
};

// A window made at run time (session windows).
struct NewWindow {
  std::string label;
  std::string page = "index.html";
  std::string title;
  int width = 800, height = 600, min_width = 0, min_height = 0;
  std::string init_script;  // top frame only, before the page's scripts
  // Top-left corner in logical pixels; none: centred.
  std::optional<std::pair<int, int>> position;
};

// A display in physical pixels with its scale factor.
struct DisplayArea {
  double scale = 1.0;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayArea&) const = default;
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // ---- windows, by label ("main", "session-<id>")
  virtual bool window_exists(std::string_view label) = 0;
  virtual bool window_visible(std::string_view label) = 0;
  // Each fails when there is no such window or the toolkit refuses.
  virtual kit::Status show_window(std::string_view label) = 0;
  virtual kit::Status hide_window(std::string_view label) = 0;
  virtual kit::Status unminimize_window(std::string_view label) = 0;
  virtual kit::Status focus_window(std::string_view label) = 0;
  virtual kit::Status set_window_resizable(std::string_view label, bool resizable) = 0;
  // Logical points.
  virtual kit::Status set_window_min_size(std::string_view label, int width, int height) = 0;
  virtual kit::Status set_window_size(std::string_view label, int width, int height) = 0;
  virtual kit::Status center_window(std::string_view label) = 0;
  virtual kit::Status set_window_title(std::string_view label, std::string title) = 0;
  // `png` is a PNG the application made itself; the toolkit decodes it.
  virtual kit::Status set_window_icon(std::string_view label, std::string png) = 0;
  // Asks the window's page to collect the script objects it no longer reaches (the page calls
  // for it after letting go of a large part of itself); `thorough` also lets go of the engine's
  // compiled code and caches, for a page that shows next to nothing now. Fails only when there
  // is no such window.
  virtual kit::Status collect_page_garbage(std::string_view label, bool thorough) = 0;
  // The labels of the windows open now.
  virtual std::vector<std::string> window_labels() = 0;
  // Creates a window and waits until the toolkit has made it (or refused). Never from the
  // main thread.
  virtual kit::Status create_window(const NewWindow& options) = 0;
  // The main display; none when it cannot be read.
  virtual std::optional<DisplayArea> main_display() = 0;

  // ---- events to pages; any thread. `payload_json` is one JSON text ("null" for none).
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;

  // ---- outside the application
  // Opens an http(s) URL in the system browser, or a local folder or file with its default
  // application, as macOS `open` does. Fails only when the opener cannot be started.
  virtual kit::Status open_url(std::string_view target) = 0;
  // Shows a system notification; whether it shows is not reported. Any thread.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // ---- launch at login. No widgets are involved, so any thread may call these (they may
  // block briefly on file or bus work). The login item starts the program with "--minimized".
  virtual kit::Status set_autostart(bool enabled) = 0;
  virtual kit::Result<bool> autostart_enabled() = 0;

  // ---- tray icon "main"
  // Creates the icon with its menu and tooltip (setup, main thread). Clicks on menu items reach
  // on_tray_menu with the item's id.
  virtual kit::Status create_tray(const TrayMenu& menu, std::string tooltip) = 0;
  // Replaces menu and tooltip; does nothing when no icon exists. Any thread.
  virtual void update_tray(TrayMenu menu, std::string tooltip) = 0;

  // ---- the application's end; any thread
  // Ends the event loop with this exit code; the normal exit handling runs.
  virtual void exit(int code) = 0;
  // Ends the event loop with a restart request: the exit handling runs, the single-instance
  // lock is released, then a new instance of the program starts.
  virtual void restart_app() = 0;
};

}  // namespace app
