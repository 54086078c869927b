// The shell's face: what the application uses of the web-view shell (GTK 3 + WebKitGTK 4.1).
// The Shell object with its builder that takes the context, the plug-ins and the handlers;
// windows; events; the tray; managed states; exit and restart; and the window labels.
//
// Threads: the main thread runs the GTK loop, every handler, and all GTK and WebKit calls. The
// Shell's methods may be called from any thread unless they say otherwise: off the main thread,
// window work is posted to the main thread (in order) and never waited for; queries read a
// registry kept under a mutex. Managed states are looked up under their own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "app_context.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/runtime.h"
#include "shell/autostart.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/tray.h"

namespace shell {

// Window labels and session ids: which windows may call commands at all (library
// virelo-shell-labels, without GTK: the application core checks session ids too).
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSessionLabelPrefix = "session-";

// 1 to 64 characters, each of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_session_id(std::string_view id);
// "session-" followed by a valid session id.
bool is_session_window_label(std::string_view label);
// The windows whose pages may call commands: "main" and the session windows.
bool is_command_window_label(std::string_view label);

class Shell;
struct Display;

struct WindowOptions {
  std::string label;
  // A page of the app's own origin ("index.html"), or an absolute address. Pages of another
  // origin get no commands.
  std::string page = "index.html";
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool centered = true;
  int offset_x = 0, offset_y = 0;  // moved by this after centring (cascading windows)
  // The frame's top-left corner in logical pixels of the screen; when set, no centring.
  std::optional<std::pair<int, int>> position;
  bool decorations = true;
  bool drag_drop = true;   // dropped files are reported as drag events, never opened
  bool devtools = false;
  std::string init_script;  // runs in the top frame before the page's own scripts
};

WindowOptions window_options_from(const context::WindowConfiguration& config);

struct WindowInfo {
  std::string label;
  std::string title;
  std::string url;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible = false;
  bool focused = false;
  bool resizable = true;
  bool maximized = false;
  bool minimized = false;
  std::optional<std::pair<int, int>> position;  // as asked at creation; none: centred
};

// The work area of a monitor (the screen less panels and docks) in physical pixels.
struct ScreenArea {
  double scale = 1.0;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenArea&) const = default;
};

// A window by label. Cheap to copy; every operation finds the window when it runs, so one on a
// window that has gone does nothing. Failures are not reported.
class Window {
 public:
  Window(Shell* app, std::string label) : shell_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  Shell& shell() const { return *shell_; }

  void show() const;
  void hide() const;
  void unminimize() const;
  void focus() const;
  void center() const;
  void set_title(std::string title) const;
  void set_size(int width, int height) const;
  void set_min_size(int width, int height) const;
  void set_resizable(bool resizable) const;
  // Checks the image at once (error when it is not a PNG), then sets it.
  kit::Status set_icon_png(std::span<const std::uint8_t> png) const;
  // As the user closing it: the window-event handler sees a close request first.
  void close() const;
  // Closes without asking.
  void destroy() const;
  void toggle_maximize() const;
  void request_attention(bool on) const;
  // Starts moving the window with the pointer button that is down.
  void start_dragging() const;
  // Asks the page's script engine to collect what the page no longer reaches. A page that has
  // let go of a large part of itself calls for it: an idle page would otherwise keep it.
  // Thorough: the web process also drops its compiled code and caches and hands free memory
  // back, as it does when the system runs low (a pause of a frame or more, and the next work
  // runs slower until compiled again).
  void collect_garbage(bool thorough) const;
  // Emits to this window only.
  kit::Status emit(std::string_view event, kit::Json payload = nullptr) const;
  // The window's last known state; none when it has gone.
  std::optional<WindowInfo> info() const;

 private:
  Shell* shell_;
  std::string label_;
};

enum class WindowEventKind { close_requested, destroyed, focused, blurred };

struct WindowEvent {
  WindowEventKind kind;
  // Close requested only: keeps the window open.
  void prevent_close() const { prevented = true; }
  mutable bool prevented = false;
};

struct RunEvent {
  enum class Kind { ready, exit, opened, reopen };
  Kind kind = Kind::ready;
  std::vector<std::string> urls;  // opened
  int exit_code = 0;              // exit
  bool restarting = false;        // exit before a restart
};

using SetupHandler = std::function<kit::Status(Shell&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using SecondInstanceHandler = std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;
using RunEventHandler = std::function<void(Shell&, const RunEvent&)>;

// Shows desktop notifications over org.freedesktop.Notifications. Failures are ignored.
class Notifier {
 public:
  explicit Notifier(std::string app_name) : app_name_(std::move(app_name)) {}
  void show(const std::string& title, const std::string& body) const;

 private:
  std::string app_name_;
};

// What the updater plug-in needs; its mechanics come with the update issue. Registered here so
// the plug-in order and settings stay where they belong.
struct UpdaterPlugin {
  context::UpdaterConfiguration settings;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Plug-ins, in the order the application registers them.
  Builder& single_instance(SecondInstanceHandler on_second);
  Builder& updater(UpdaterPlugin plugin = {});
  Builder& autostart(std::vector<std::string> launch_args);
  Builder& notification();
  // Handlers.
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  // The launch arguments, program path first (default: none).
  Builder& args(std::vector<std::string> args);

  // Builds the application: takes the single-instance lock (a second launch hands its arguments
  // to the running instance and the process exits 0 here), opens the display and prepares the
  // web views. Errors: no display, a runtime folder that cannot be used.
  kit::Result<std::unique_ptr<Shell>> build(const context::AppContext& context);
  // An application without a display, for tests: windows exist only as records, events go to the
  // event observer, the tray is a RecordingTrayHost, and posted work runs
  // at once on the calling thread. No plug-in is started.
  std::unique_ptr<Shell> build_headless(const context::AppContext& context);

 private:
  // What both builds do once the display is there: the handlers and plug-ins, and the event
  // queue to the display.
  void hand_over(Shell& app, const context::AppContext& context);

  struct Parts;
  std::unique_ptr<Parts> parts_;
};

struct EmittedEvent {
  std::string name;
  std::string payload;  // JSON text
  std::optional<std::string> target;
};

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const context::AppContext& context() const { return *context_; }
  const std::vector<std::string>& args() const { return args_; }
  kit::Runtime& runtime() { return *runtime_; }

  // Managed states, one per type. manage() returns false (and keeps the first) when the type is
  // managed already. state() of a type that is not managed ends the process: a programming error.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  template <typename T>
  T* try_state() {
    return static_cast<T*>(find_state(typeid(T)));
  }
  template <typename T>
  T& state() {
    T* s = try_state<T>();
    if (!s) missing_state(typeid(T).name());
    return *s;
  }

  // Windows.
  std::optional<Window> window(std::string_view label);
  // Creates a window; `done` runs on the main thread with the outcome (a label in use, a page
  // that cannot be loaded). Off the main thread the window appears a moment later.
  void create_window(WindowOptions options, std::function<void(kit::Status)> done = {});
  // The primary monitor's work area; none without a screen (headless) or when the window
  // system does not answer. Any thread; off the main thread it waits for the main loop.
  std::optional<ScreenArea> main_display();

  // Events to the pages, from any thread, in order. Errors: an invalid event name.
  kit::Status emit(std::string_view event, kit::Json payload = nullptr);
  kit::Status emit_to(std::string_view label, std::string_view event, kit::Json payload = nullptr);
  // The same for a payload that is JSON text already: delivered as it stands. Errors also: a
  // payload that is not one whole JSON document.
  kit::Status emit_text(std::string_view event, JsonText payload);
  kit::Status emit_text_to(std::string_view label, std::string_view event, JsonText payload);
  // Sees every event as it is delivered (main thread). For tests and the e2e checks.
  void set_event_observer(std::function<void(const EmittedEvent&)> observer);

  TrayHost& tray() { return *tray_; }
  // The plug-ins; ending the process when one was not registered is a programming error.
  const Notifier& notification();
  const Autostart& autostart();
  const UpdaterPlugin& updater();

  // Runs work on the main thread soon, never waiting for it (at once when headless).
  void post(std::function<void()> work);
  bool on_main_thread() const;

  // Ends the event loop; the run then ends through the exit path with this code.
  void exit(int code = 0);
  // Runs the exit path, releases the single-instance lock, starts a new instance with the same
  // arguments and ends this process. Never returns; from another thread it waits for the end.
  [[noreturn]] void restart();

  // Opens an http(s) address or a path in the system's handler (the `open` tool, or xdg-open
  // on Linux). Error when no handler can be started.
  kit::Status open_external(std::string_view target);

  // Sets the application badge (a count on the launcher; none or 0 clears it).
  void set_badge_count(std::optional<std::int64_t> count);

  // Runs the application: creates the windows of the configuration, runs `setup` once (an error
  // ends the process), reports launch links as an opened run event, then runs the event loop.
  // When the loop ends it reports the exit run event and ends the process.
  [[noreturn]] void run(RunEventHandler on_run_event);

  // Internal: the GTK side and the builder reach these.
  struct Internal;
  Internal& internal() { return *internal_; }

 private:
  friend class Builder;
  friend class Window;
  Shell();
  bool manage_erased(std::type_index type, std::shared_ptr<void> state);
  void* find_state(std::type_index type);
  [[noreturn]] static void missing_state(const char* type_name);

  const context::AppContext* context_ = nullptr;
  std::vector<std::string> args_;
  std::unique_ptr<kit::Runtime> runtime_;
  std::unique_ptr<TrayHost> tray_;
  std::unique_ptr<Internal> internal_;
  mutable std::mutex states_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace shell
