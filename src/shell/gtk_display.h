// Internal to the GTK display: what its three files share. gtk_display.cpp holds the windows,
// their signals, the asset scheme, navigation and event delivery; gtk_message_bridge.cpp the command
// bridge's message handler; gtk_drops.cpp file drops from outside the page.
//
// Threads: everything here runs on the main thread, except post(), which any thread may call.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kit/ui_thread.h"
#include "shell/bridge.h"
#include "shell/display.h"

namespace shell::gtk {

inline constexpr const char* kTarget = "virelo_desktop_lib::shell";

class GtkDisplay;

struct GtkWin {
  GtkDisplay* display = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  ListenerRegistry listeners;
  // Events not yet handed to the page, as the elements of deliverAll's list (flush_events), and
  // the scripts of events the page has not finished yet. `events_epoch` counts the documents, so
  // an answer from an earlier one is not counted against this one.
  std::string pending_events;
  int events_in_flight = 0;
  std::uint64_t events_epoch = 0;
  std::chrono::steady_clock::time_point events_sent_at{};
  guint events_timer = 0;
  bool app_window = false;  // created on a page of the app's own origin
  std::string own_load;     // the address this window was created with
  std::string page_key;     // held by the top frame's injected script only (see bridge.h)
  bool drag_drop = true;
  // The last press in the page, for moving the window from a drag region.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
  // A drag of files from outside the page.
  bool drag_external = false, drag_requested = false, drag_have_paths = false, drag_entered = false;
  bool drop_wanted = false, leave_pending = false;
  std::vector<std::string> drag_paths;
  int drag_x = 0, drag_y = 0;
};

class GtkDisplay final : public Display {
 public:
  explicit GtkDisplay(Shell& app) : shell_(app), main_thread_(std::this_thread::get_id()) {}
  ~GtkDisplay() override = default;

  kit::Status init();

  void post(std::function<void()> work) override {
    bool schedule = false;
    {
      std::lock_guard lock(post_mu_);
      posted_.push_back(std::move(work));
      if (!post_scheduled_) post_scheduled_ = schedule = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkDisplay::run_posted, this, nullptr);
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void create_window(const WindowOptions& options, std::function<void(kit::Status)> done) override;
  void window_command(const std::string& label, const WindowCommand& command) override;
  void deliver(const Event& event) override;
  std::optional<ScreenArea> primary_work_area() override;
  void flush_events() override;
  // A command's answer never overtakes the events emitted before it: those still queued are
  // delivered, and the window's pending ones go first, whatever script still runs.
  void flush_before_answer(const std::string& label) {
    if (auto& queue = shell_.internal().events) queue->drain();
    if (GtkWin* w = find(label)) flush_window_events(*w, true);
  }
  // While the loop runs this is the window's thread: test builds refuse blocking helpers on it.
  void run_loop() override {
    kit::mark_ui_thread();
    gtk_main();
    kit::mark_ui_thread(false);
  }
  void quit_loop() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  // The exit steps wait for the agent, the core and the service by design: the window is going.
  void exit_steps_begin() override {
    kit::mark_ui_thread(false);
    stop_watching_signals();
  }

  Shell& shell() { return shell_; }
  GtkWin* find(std::string_view label) {
    auto it = wins_.find(label);
    return it == wins_.end() ? nullptr : it->second.get();
  }

  // Signal bodies.
  bool close_requested(GtkWin* w) { return shell_.internal().window_event(w->label, WindowEventKind::close_requested); }
  void destroyed(GtkWin* w);
  void on_message(GtkWin* w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void serve(WebKitURISchemeRequest* request);
  WebKitWebView* automation_view() {
    GtkWin* main = find("main");
    return main ? main->view : nullptr;
  }
  void emit_drag(GtkWin* w, const char* name, bool with_paths);

 private:
  // Hands the window's pending events to its page when it may: no script of events is still
  // running there and the last went at least kEventScriptGap ago (else a timer or the running
  // script's end sends them). `now` sends them whatever runs.
  void flush_window_events(GtkWin& w, bool now = false);
  void send_window_events(GtkWin& w);
  static gboolean on_events_timer(gpointer token);
  static gboolean run_posted(gpointer self);
  // SIGTERM (a session logout) and SIGINT (Ctrl+C in the terminal) quit as the tray's 退出 does.
  void watch_signals();
  void stop_watching_signals();
  static gboolean on_quit_signal(gpointer self);
  void center(GtkWin* w, int offset_x, int offset_y);

  Shell& shell_;
  std::thread::id main_thread_;
  std::mutex post_mu_;
  std::deque<std::function<void()>> posted_;
  bool post_scheduled_ = false;
  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> wins_;
  guint sigterm_source_ = 0, sigint_source_ = 0;
};

// The web view's drag signals, for files dragged in from outside the page (gtk_drops.cpp).
void connect_drop_signals(GtkWin* w);

}  // namespace shell::gtk
