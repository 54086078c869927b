// Internal: what Shell needs of its display side. One implementation drives GTK and WebKit, the
// other (headless, for tests) keeps only the window records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/paths.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace shell {

struct WindowCommand {
  enum class Kind {
    show, hide, unminimize, focus, center, set_title, set_size, set_min_size, set_resizable, set_icon,
    close, destroy, toggle_maximize, request_attention, start_dragging, collect_garbage
  };
  Kind kind;
  std::string text;
  int a = 0, b = 0;
  bool flag = false;
  std::vector<std::uint8_t> bytes;
};

struct Display {
  virtual ~Display() = default;
  virtual void post(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
  // Main thread only, from here on.
  virtual void create_window(const WindowOptions& options, std::function<void(kit::Status)> done) = 0;
  virtual void window_command(const std::string& label, const WindowCommand& command) = 0;
  virtual void deliver(const Event& event) = 0;
  virtual std::optional<ScreenArea> primary_work_area() { return std::nullopt; }
  // After a run of deliver calls: hands on what deliver kept back (one script per window).
  virtual void flush_events() {}
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // The exit steps begin (after the loop, or for a restart inside it): from here a signal that
  // would end the application ends the process at once.
  virtual void exit_steps_begin() {}
};

std::unique_ptr<Display> make_headless_display(Shell& app);
kit::Result<std::unique_ptr<Display>> make_gtk_display(Shell& app);

struct Shell::Internal {
  Shell* app = nullptr;
  bool headless = false;
  // The program as it was started: an installed update renames the running tree aside, and the
  // restart must start the program now under the installed name.
  std::string launch_executable = platform::executable_path().string();

  SetupHandler setup;
  WindowEventHandler on_window_event;
  CommandHandler invoke;
  SecondInstanceHandler on_second;
  RunEventHandler on_run;

  std::unique_ptr<SingleInstance> single_instance;
  std::optional<Notifier> notifier;
  std::optional<Autostart> autostart;
  std::optional<UpdaterPlugin> updater;

  std::unique_ptr<Display> display;
  std::unique_ptr<EventQueue> events;

  // Window records, readable from any thread.
  mutable std::mutex registry_mu;
  std::map<std::string, WindowInfo, std::less<>> registry;

  std::mutex observer_mu;
  std::function<void(const EmittedEvent&)> observer;

  std::atomic<bool> loop_running{false};
  std::atomic<bool> quit_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> finishing{false};

  // Registry helpers.
  void record(const WindowInfo& info);
  void forget(const std::string& label);
  void update(const std::string& label, const std::function<void(WindowInfo&)>& change);

  // Reports a window event to the application (main thread). Returns whether a close was prevented.
  bool window_event(const std::string& label, WindowEventKind kind);
  void observe(const Event& event);
  // A second launch, on the main thread.
  void second_launch(Handover handover);
  // The end of the run: exit event, then (when restarting) the lock released and a new instance.
  [[noreturn]] void finish(bool restarting);
};

// Whether an argument is a link of the application's own scheme.
bool is_app_link(std::string_view arg);

// Runs a built-in command for a page; answers through `resolver`.
struct PageContext {
  std::string label;
  ListenerRegistry* listeners = nullptr;
};
void run_builtin(Shell& app, PageContext& page, const std::string& key, const kit::Json& args,
                 const Resolver& resolver);

}  // namespace shell
