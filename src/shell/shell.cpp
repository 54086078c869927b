/*
 * Routes window, event and application calls to the display on the main thread, and carries the
 * process from builder to exit. The builder gathers handlers and plug-ins, and a build creates the
 * display before hand_over() moves them into the Shell's internal state. run() then creates the
 * configured windows, runs setup, reports readiness and launch links, and enters the loop. Both a
 * normal end and a restart go through finish(), which ends the process without returning. Window
 * records, the event observer and the managed states each have their own mutex, so they can be
 * used off the main thread.
 */
#include "shell/shell.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>

#include "kit/log.h"
#include "kit/paths.h"
#include "shell/display.h"
#include "shell/predecessor.h"
#include "shell/startup_marks.h"

namespace shell {
namespace {
constexpr const char* kTarget = "virelo_desktop_lib::shell";
constexpr std::string_view kAppLinkScheme = "virelo-desktop:";
// How long a restarted instance waits for the one before it to end.
constexpr std::chrono::seconds kPredecessorWait{20};
}  // namespace

// Compares case-insensitively for ASCII letters only, independent of the locale. The colon is part
// of the 15-character prefix: "Virelo-Desktop:open" passes, "virelo-desktop" is too short. What
// follows the colon is not examined.
bool is_app_link(std::string_view arg) {
  if (arg.size() < kAppLinkScheme.size()) return false;
  for (std::size_t i = 0; i < kAppLinkScheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAppLinkScheme[i]) return false;
  }
  return true;
}

// Offsets, position and init_script have no counterpart copied here, so configured windows keep
// the defaults for them.
WindowOptions window_options_from(const context::WindowConfiguration& config) {
  WindowOptions o;
  o.label = config.label;
  o.page = config.page;
  o.title = config.title;
  o.width = config.width;
  o.height = config.height;
  o.min_width = config.min_width;
  o.min_height = config.min_height;
  o.resizable = config.resizable;
  o.visible = config.visible;
  o.focused = config.focused;
  o.centered = config.centered;
  o.decorations = config.decorations;
  o.drag_drop = config.drag_drop;
  o.devtools = config.devtools;
  return o;
}

// ---- Window -------------------------------------------------------------------------------------

namespace {
// Runs the command at once on the main thread and posts it from elsewhere. The posted work owns
// copies of the label and command, since the caller's may be gone by then. A direct call can
// therefore run ahead of commands that other threads have posted but the loop has not reached.
void send(Shell* app, const std::string& label, WindowCommand command) {
  auto& in = app->internal();
  if (in.display->on_main_thread()) {
    in.display->window_command(label, command);
  } else {
    in.display->post([app, label, command = std::move(command)] {
      app->internal().display->window_command(label, command);
    });
  }
}
using K = WindowCommand::Kind;
}  // namespace

void Window::show() const { send(shell_, label_, {K::show}); }
void Window::hide() const { send(shell_, label_, {K::hide}); }
void Window::unminimize() const { send(shell_, label_, {K::unminimize}); }
void Window::focus() const { send(shell_, label_, {K::focus}); }
void Window::center() const { send(shell_, label_, {K::center}); }
void Window::set_title(std::string title) const { send(shell_, label_, {K::set_title, std::move(title)}); }
// The braces fill WindowCommand by position: kind, text, two numbers, then a flag. The empty {}
// skips the text, so changing the order of its fields changes the meaning of these calls.
void Window::set_size(int w, int h) const { send(shell_, label_, {K::set_size, {}, w, h}); }
void Window::set_min_size(int w, int h) const { send(shell_, label_, {K::set_min_size, {}, w, h}); }
void Window::set_resizable(bool r) const { send(shell_, label_, {K::set_resizable, {}, 0, 0, r}); }
void Window::close() const { send(shell_, label_, {K::close}); }
void Window::destroy() const { send(shell_, label_, {K::destroy}); }
void Window::toggle_maximize() const { send(shell_, label_, {K::toggle_maximize}); }
void Window::request_attention(bool on) const { send(shell_, label_, {K::request_attention, {}, 0, 0, on}); }
void Window::start_dragging() const { send(shell_, label_, {K::start_dragging}); }
void Window::collect_garbage(bool thorough) const { send(shell_, label_, {K::collect_garbage, {}, 0, 0, thorough}); }

// Looks only at the eight signature bytes; the image is not decoded here. Success means the
// command was sent, not that the icon has been set.
kit::Status Window::set_icon_png(std::span<const std::uint8_t> png) const {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin())) return kit::fail("not a PNG image");
  WindowCommand c{K::set_icon};
  // The caller's span may end before posted work runs, so the command carries its own copy of the
  // bytes.
  c.bytes.assign(png.begin(), png.end());
  send(shell_, label_, std::move(c));
  return {};
}

kit::Status Window::emit(std::string_view event, kit::Json payload) const {
  return shell_->emit_to(label_, event, std::move(payload));
}

// Answers from the registry instead of asking the display, so it works from any thread without
// waiting for the loop. The result is a copy made under the lock and does not follow later
// changes.
std::optional<WindowInfo> Window::info() const {
  auto& in = shell_->internal();
  std::lock_guard lock(in.registry_mu);
  auto it = in.registry.find(label_);
  if (it == in.registry.end()) return std::nullopt;
  return it->second;
}

// ---- Internal -----------------------------------------------------------------------------------

void Shell::Internal::record(const WindowInfo& info) {
  // Overwrites an earlier record of the same label, so one label has one record.
  std::lock_guard lock(registry_mu);
  registry[info.label] = info;
}

void Shell::Internal::forget(const std::string& label) {
  std::lock_guard lock(registry_mu);
  if (auto it = registry.find(label); it != registry.end()) registry.erase(it);
}

// The change runs with registry_mu held. It must stay short and must not call Window::info() or
// Shell::window(), which take the same lock. An unknown label is ignored, so a late update cannot
// bring back a forgotten window.
void Shell::Internal::update(const std::string& label, const std::function<void(WindowInfo&)>& change) {
  std::lock_guard lock(registry_mu);
  if (auto it = registry.find(label); it != registry.end()) change(it->second);
}

// Returns true only when the handler prevented a close request. Handlers get the event as const
// and can still prevent it because the flag is mutable; setting it on other kinds has no effect on
// the result.
bool Shell::Internal::window_event(const std::string& label, WindowEventKind kind) {
  WindowEvent event{kind};
  if (on_window_event) on_window_event(Window(app, label), event);
  return kind == WindowEventKind::close_requested && event.prevented;
}

void Shell::Internal::observe(const Event& event) {
  std::function<void(const EmittedEvent&)> o;
  {
    // The observer is copied under the lock and called after it is released, so it may replace
    // itself through set_event_observer() without a deadlock, and a replacement from another
    // thread cannot destroy it mid-call.
    std::lock_guard lock(observer_mu);
    o = observer;
  }
  if (o) o(EmittedEvent{event.name, event.payload, event.target});
}

void Shell::Internal::second_launch(Handover handover) {
  // A link of our scheme is the system asking us to open it (on macOS it never starts a second
  // process); any other second launch goes to the second-instance handler.
  RunEvent opened{RunEvent::Kind::opened};
  // Starts at 1 because the first argument is the program path.
  for (std::size_t i = 1; i < handover.args.size(); ++i)
    if (is_app_link(handover.args[i])) opened.urls.push_back(handover.args[i]);
  // One link is enough to make the whole launch an opened event: with arguments "app", "--new",
  // "virelo-desktop:a" only the link is reported, and the second-instance handler does not run.
  if (!opened.urls.empty()) {
    if (on_run) on_run(*app, opened);
    return;
  }
  if (on_second) on_second(*app, std::move(handover.args), std::move(handover.cwd));
}

// Ends the process for both exit and restart. The order matters: the exit event runs first, while
// the instance lock is still held, then a restart releases the lock and starts the new process,
// and _exit comes last.
void Shell::Internal::finish(bool restarting) {
  if (finishing.exchange(true)) {
    // A second way out while the first runs its exit steps: wait for the process to end.
    for (;;) ::pause();
  }
  display->exit_steps_begin();
  RunEvent exit_event{RunEvent::Kind::exit};
  exit_event.exit_code = exit_code.load();
  exit_event.restarting = restarting;
  if (on_run) on_run(*app, exit_event);
  if (restarting) {
    // Released before the spawn; otherwise the new process could find the lock held, hand its
    // arguments to this ending one and exit.
    if (single_instance) single_instance->release();
    std::vector<std::string> argv_s;
    argv_s.push_back(launch_executable);
    // The first argument is replaced by launch_executable, so copying starts at 1.
    for (std::size_t i = 1; i < app->args().size(); ++i) argv_s.push_back(app->args()[i]);
    std::vector<char*> argv;
    // The pointers are taken only once argv_s is complete, because growing the vector may move its
    // strings and leave earlier pointers dangling.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The new instance waits for this process to be gone before it takes what only one may hold.
    gchar** envp = g_environ_setenv(g_get_environ(), kPredecessorEnv, std::to_string(::getpid()).c_str(), TRUE);
    GError* err = nullptr;
    // Reaped by glib's intermediate child, so the new instance is no child of ours.
    if (!g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      // A failed start is only logged; this process still ends, with no new instance in its place.
      VLOG_ERROR(kTarget, "restart failed: {}", err ? err->message : "spawn");
      if (err) g_error_free(err);
    }
    // g_environ_setenv took over the array from g_get_environ, so this one call frees it all.
    g_strfreev(envp);
  }
  // _exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  // Nothing of the application runs after its exit steps: no static teardown under running
  // worker threads.
  ::_exit(exit_event.exit_code);
}

// ---- Shell ----------------------------------------------------------------------------------------

Shell::Shell() : internal_(std::make_unique<Internal>()) { internal_->app = this; }

// Defined here because unique_ptr needs the complete Internal type to delete it.
Shell::~Shell() = default;

// emplace leaves an existing entry alone, so a second state of the same type is dropped and the
// result is false.
bool Shell::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mu_);
  return states_.emplace(type, std::move(state)).second;
}

// The pointer stays usable after the lock is released because a managed state is never replaced or
// erased while the Shell lives. The lock guards the map, not the state itself.
void* Shell::find_state(std::type_index type) {
  std::lock_guard lock(states_mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

void Shell::missing_state(const char* type_name) {
  std::fprintf(stderr, "state of type %s is not managed\n", type_name);
  std::abort();
}

// Finds only windows that have a record. The returned handle holds just the label, so it can
// outlive the window.
std::optional<Window> Shell::window(std::string_view label) {
  std::lock_guard lock(internal_->registry_mu);
  if (internal_->registry.find(label) == internal_->registry.end()) return std::nullopt;
  return Window(this, std::string(label));
}

void Shell::create_window(WindowOptions options, std::function<void(kit::Status)> done) {
  auto& b = *internal_->display;
  if (b.on_main_thread()) {
    b.create_window(options, std::move(done));
  } else {
    // Options and callback are moved into the work, so nothing refers to the caller's stack. The
    // lambda is mutable so that both can be moved on again when it runs.
    b.post([this, options = std::move(options), done = std::move(done)]() mutable {
      internal_->display->create_window(options, std::move(done));
    });
  }
}

std::optional<ScreenArea> Shell::main_display() {
  auto& b = *internal_->display;
  // The main thread must answer directly: waiting below would block the very loop that has to
  // produce the answer.
  if (b.on_main_thread()) return b.primary_work_area();
  // Shared because the posted work may still run after the wait has timed out, and must then find
  // a live promise. A promise also cannot be copied, which std::function requires of what it
  // holds.
  auto answer = std::make_shared<std::promise<std::optional<ScreenArea>>>();
  auto future = answer->get_future();
  b.post([this, answer] { answer->set_value(internal_->display->primary_work_area()); });
  // A loop that has stopped (the exit under way) never answers: no display then.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

kit::Status Shell::emit(std::string_view event, kit::Json payload) { return emit_text(event, json_text(payload)); }

kit::Status Shell::emit_to(std::string_view label, std::string_view event, kit::Json payload) {
  return emit_text_to(label, event, json_text(payload));
}

kit::Status Shell::emit_text(std::string_view event, JsonText payload) {
  if (!is_valid_event_name(event)) return kit::fail(fmt::format("invalid event name {}", event));
  // The text goes into the page's script as it stands, so only a whole JSON document may.
  if (!kit::is_json_document(payload.text)) return kit::fail(fmt::format("the payload of event {} is not JSON", event));
  // No target is given, unlike in emit_text_to(). Success means the event was queued, not that a
  // page has received it.
  internal_->events->push(std::string(event), std::move(payload.text), std::nullopt);
  return {};
}

kit::Status Shell::emit_text_to(std::string_view label, std::string_view event, JsonText payload) {
  if (!is_valid_event_name(event)) return kit::fail(fmt::format("invalid event name {}", event));
  // The text goes into the page's script as it stands, so only a whole JSON document may.
  if (!kit::is_json_document(payload.text)) return kit::fail(fmt::format("the payload of event {} is not JSON", event));
  // The label is not looked up here, so an event for a window that does not exist is still
  // reported as success.
  internal_->events->push(std::string(event), std::move(payload.text), std::string(label));
  return {};
}

// A delivery that copied the old observer just before the swap may still call it after this
// returns.
void Shell::set_event_observer(std::function<void(const EmittedEvent&)> observer) {
  std::lock_guard lock(internal_->observer_mu);
  internal_->observer = std::move(observer);
}

const Notifier& Shell::notification() {
  if (!internal_->notifier) missing_state("notification plug-in");
  return *internal_->notifier;
}

const Autostart& Shell::autostart() {
  if (!internal_->autostart) missing_state("autostart plug-in");
  return *internal_->autostart;
}

const UpdaterPlugin& Shell::updater() {
  if (!internal_->updater) missing_state("updater plug-in");
  return *internal_->updater;
}

void Shell::post(std::function<void()> work) { internal_->display->post(std::move(work)); }

bool Shell::on_main_thread() const { return internal_->display->on_main_thread(); }

void Shell::exit(int code) {
  internal_->exit_code = code;
  // Set before the post so that run() can see it when exit() is called before the loop starts. For
  // example, exit(3) during setup skips the loop and ends the process with code 3.
  internal_->quit_requested = true;
  post([this] { internal_->display->quit_loop(); });
}

// On the main thread finish() never returns. Another thread posts the work and waits for the
// process to end, in a loop because a handled signal makes pause() return.
void Shell::restart() {
  if (on_main_thread()) internal_->finish(true);
  post([this] { internal_->finish(true); });
  for (;;) ::pause();
}

kit::Status Shell::open_external(std::string_view target) {
  std::string program;
  // The macOS tool by its path (a stand-in under the stand-in root here), else the desktop's own.
  if (auto open = platform::system_path("/usr/bin/open"); ::access(open.c_str(), X_OK) == 0) {
    program = open.string();
  } else if (gchar* xdg = g_find_program_in_path("xdg-open")) {
    // This is a full path, which the spawn needs because its flags do not ask for a PATH search.
    program = xdg;
    g_free(xdg);
  } else {
    VLOG_WARN(kTarget, "no program to open {}", target);
    return kit::fail("no program found to open links");
  }
  std::string arg(target);
  // The target is a single argument and no shell is involved, so spaces and quotes reach the
  // program unchanged.
  char* argv[] = {program.data(), arg.data(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                     nullptr, nullptr, &err)) {
    std::string message = err ? err->message : "spawn failed";
    if (err) g_error_free(err);
    return kit::fail(message);
  }
  // The handler has been started; whether it could open the target is not known here.
  return {};
}

namespace {
// The static is initialised once, even with several threads calling. The outcome is kept for the
// life of the process, null included, so a failed connection is not tried again.
GDBusConnection* session_bus() {
  // Only an existing session bus: no bus means no notifications, never an autolaunched one.
  static GDBusConnection* bus = [] () -> GDBusConnection* {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }();
  return bus;
}
}  // namespace

void Shell::set_badge_count(std::optional<std::int64_t> count) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // None and 0 both give count 0 with count-visible false; 5 gives count 5 with count-visible
  // true.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.value_or(0) != 0));
  std::string app_uri = fmt::format("application://{}.desktop", context().package.executable);
  // g_variant_new consumes the builder and the emit call takes the floating variant, so nothing is
  // left to free.
  g_dbus_connection_emit_signal(bus, nullptr, "/com/virelo/desktop", "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
}

void Notifier::show(const std::string& title, const std::string& body) const {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  // The 0 asks for a new notification instead of replacing one, the two nulls stand for empty
  // action and hint lists, and -1 leaves the expiry to the server. The call is asynchronous, with
  // 5000 ms as the limit for the reply.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), body.c_str(),
                                       nullptr, nullptr, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         [](GObject* source, GAsyncResult* res, gpointer) {
                           // Whether it showed is not our concern.
                           GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                           // A failed call gives null, so there is a reply to release only on
                           // success.
                           if (v) g_variant_unref(v);
                         },
                         nullptr);
}

void Shell::run(RunEventHandler on_run_event) {
  auto& in = *internal_;
  in.on_run = std::move(on_run_event);
  for (const auto& config : context().config.windows) {
    create_window(window_options_from(config), [label = config.label](kit::Status s) {
      if (!s) VLOG_ERROR(kTarget, "window {}: {}", label, s.error().chain());
    });
  }
  // Handovers are posted so that second_launch() runs on the main thread, like the other handlers.
  if (in.single_instance) {
    in.single_instance->start([this](Handover h) {
      post([this, h = std::move(h)]() mutable { internal_->second_launch(std::move(h)); });
    });
  }
  if (in.setup) {
    // A setup error ends the process directly with code 1, bypassing finish(), so no exit event is
    // reported.
    if (auto ok = in.setup(*this); !ok) {
      std::fprintf(stderr, "error while running the setup step: %s\n", ok.error().chain().c_str());
      std::fflush(nullptr);
      ::_exit(1);
    }
  }
  startup_mark("setup");
  if (in.on_run) in.on_run(*this, RunEvent{RunEvent::Kind::ready});
  // Links from this process's own launch are reported after the ready event, and go to the same
  // handler as links from a second launch.
  RunEvent opened{RunEvent::Kind::opened};
  for (std::size_t i = 1; i < args_.size(); ++i)
    if (is_app_link(args_[i])) opened.urls.push_back(args_[i]);
  if (!opened.urls.empty() && in.on_run) in.on_run(*this, opened);
  // A quit requested by setup or by the handlers above must skip the loop, which would otherwise
  // start after the request was made.
  if (!in.quit_requested) {
    in.loop_running = true;
    startup_mark("loop");
    in.display->run_loop();
    in.loop_running = false;
  }
  in.finish(false);
}

// ---- Builder ------------------------------------------------------------------------------------

struct Builder::Parts {
  SecondInstanceHandler on_second;
  bool single_instance = false;
  std::optional<UpdaterPlugin> updater;
  // An absent value means autostart was not registered; an empty list registers it with no launch
  // arguments.
  std::optional<std::vector<std::string>> autostart_args;
  bool notification = false;
  SetupHandler setup;
  WindowEventHandler on_window_event;
  CommandHandler invoke;
  std::vector<std::string> args;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
// The moved-from builder has no parts left, and its setters dereference them, so it may only be
// destroyed.
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHandler on_second) {
  // Kept apart from the handler, so an empty handler still makes the build take the instance lock.
  parts_->single_instance = true;
  parts_->on_second = std::move(on_second);
  return *this;
}
Builder& Builder::updater(UpdaterPlugin plugin) {
  parts_->updater = std::move(plugin);
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> launch_args) {
  parts_->autostart_args = std::move(launch_args);
  return *this;
}
Builder& Builder::notification() {
  parts_->notification = true;
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->setup = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->on_window_event = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}

// Needs the display in place, since the event queue is wired to it. The handlers are moved out of
// the parts, so a builder is good for one build.
void Builder::hand_over(Shell& app, const context::AppContext& ctx) {
  auto& in = app.internal();
  in.setup = std::move(parts_->setup);
  in.on_window_event = std::move(parts_->on_window_event);
  in.invoke = std::move(parts_->invoke);
  in.on_second = std::move(parts_->on_second);
  in.updater = parts_->updater;
  // Registered before the context exists; its settings come from the configuration.
  if (in.updater && in.updater->settings.endpoints.empty()) in.updater->settings = ctx.config.updater;
  if (parts_->notification) in.notifier.emplace(ctx.config.product_name);
  // The entry is named after the identifier, not the product name: identifier "a.b" gives
  // "a.b.desktop".
  if (parts_->autostart_args)
    in.autostart.emplace(autostart_dir() / fmt::format("{}.desktop", ctx.config.identifier), ctx.config.product_name,
                         platform::executable_path(), *parts_->autostart_args);
  Display* display = in.display.get();
  Shell* raw = &app;
  // The first callback posts the queue's drain to the display, so events pushed on any thread are
  // delivered on the main one. The others deliver one event and flush. All hold raw pointers, so
  // the display and Shell must outlive their use.
  in.events = std::make_unique<EventQueue>([display](std::function<void()> drain) { display->post(std::move(drain)); },
                                           [raw](const Event& e) { raw->internal().display->deliver(e); },
                                           [raw] { raw->internal().display->flush_events(); });
}

std::unique_ptr<Shell> Builder::build_headless(const context::AppContext& ctx) {
  std::unique_ptr<Shell> app(new Shell());
  auto& in = app->internal();
  in.headless = true;
  // Only the address is kept, here and in build(), so the context must outlive the Shell.
  app->context_ = &ctx;
  app->args_ = parts_->args;
  app->runtime_ = std::make_unique<kit::Runtime>(2, 2);
  in.display = make_headless_display(*app);
  app->tray_ = std::make_unique<RecordingTrayHost>();
  hand_over(*app, ctx);
  return app;
}

// The order is lock, predecessor wait, display, runtime, tray, then hand_over(). An error on the
// way destroys the half-built Shell together with the instance lock it may already hold.
kit::Result<std::unique_ptr<Shell>> Builder::build(const context::AppContext& ctx) {
  std::unique_ptr<Shell> app(new Shell());
  auto& in = app->internal();
  app->context_ = &ctx;
  app->args_ = parts_->args;

  // The single instance comes first: a second launch hands over before it touches the display.
  if (parts_->single_instance) {
    auto dir = runtime_dir();
    if (!dir) return std::unexpected(dir.error().context("single instance"));
    Handover mine;
    mine.args = parts_->args;
    // The working directory goes along so the running instance can interpret relative paths from
    // this launch.
    if (char* cwd = g_get_current_dir()) {
      mine.cwd = cwd;
      g_free(cwd);
    }
    auto si = SingleInstance::acquire(*dir, ctx.config.identifier, mine);
    if (!si) return std::unexpected(si.error().context("single instance"));
    // Success with a null pointer means another instance is running and has been handed this
    // launch, so this process is done.
    if (!*si) {
      std::fflush(nullptr);
      ::_exit(0);
    }
    in.single_instance = std::move(*si);
  }

  // After a restart the old process may still be ending (its exit steps run on, and under load
  // it may not have been scheduled since it started us); the web context made with the display
  // binds the inspector port for automation once and for good, so it must find the port free.
  if (auto old = parse_predecessor(std::getenv(kPredecessorEnv))) {
    // Reaching the 20 second limit only logs a warning, so a stuck predecessor delays the start
    // without preventing it. Without the variable, or with an invalid id, there is no wait.
    if (!wait_for_exit(*old, kPredecessorWait))
      VLOG_WARN(kTarget, "the instance before the restart (process {}) still runs; starting beside it", *old);
  }

  auto display = make_gtk_display(*app);
  if (!display) return std::unexpected(display.error());
  in.display = std::move(*display);
  app->runtime_ = std::make_unique<kit::Runtime>();
  Display* b = in.display.get();
  // The tray host gets a way to post work to the main thread; the captured display pointer must
  // stay valid for as long as it does so.
  app->tray_ = make_indicator_tray_host([b](std::function<void()> w) { b->post(std::move(w)); });
  hand_over(*app, ctx);
  return app;
}

}  // namespace shell
