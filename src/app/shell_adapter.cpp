/*
 * Joins the application core to the desktop shell in both directions: window, event, tray and
 * autostart requests go out through ShellAdapter, while tray clicks and page commands come back
 * in. setup_on_shell runs first: it builds the adapter, passes it to setup, gives the resulting
 * application handle back to the adapter, and stores adapter and started parts as one Core in the
 * shell's managed state. dispatch_from_shell later finds that Core through app_handle, so
 * application commands are refused until setup has succeeded. Automation builds add two test
 * commands, switched on by an environment variable.
 */
#include "app/shell_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/tray.h"
#include "backend/backend.h"
#include "kit/clock.h"
#include "kit/log.h"
#include "shell/shell.h"

namespace app {

namespace {

constexpr const char* kTarget = "virelo_desktop_lib";
constexpr std::string_view kTrayId = "main";

kit::Status no_window(std::string_view label) { return kit::fail("no window " + std::string(label)); }

shell::Menu to_shell_menu(const TrayMenu& menu) {
  shell::Menu out;
  for (const auto& item : menu.items) {
    switch (item.kind) {
      case TrayItem::Kind::plain:
        out.items.push_back(shell::MenuItem::plain(item.id, item.text, item.enabled));
        break;
      case TrayItem::Kind::check:
        out.items.push_back(shell::MenuItem::check(item.id, item.text, item.checked, item.enabled));
        break;
      case TrayItem::Kind::separator:
        out.items.push_back(shell::MenuItem::separator());
        break;
    }
  }
  return out;
}

// ShellPort over the real shell. Window operations find the window when they run; the shell
// posts them to its main thread when called from elsewhere.
class ShellAdapter final : public ShellPort {
 public:
  explicit ShellAdapter(shell::Shell& app) : app_(app) {}

  void set_handle(AppHandle* handle) { handle_ = handle; }

  bool window_exists(std::string_view label) override { return app_.window(label).has_value(); }
  bool window_visible(std::string_view label) override {
    auto w = app_.window(label);
    if (!w) return false;
    auto info = w->info();
    return info && info->visible;
  }
  kit::Status show_window(std::string_view label) override { return with_window(label, [](auto& w) { w.show(); }); }
  kit::Status hide_window(std::string_view label) override { return with_window(label, [](auto& w) { w.hide(); }); }
  kit::Status unminimize_window(std::string_view label) override {
    return with_window(label, [](auto& w) { w.unminimize(); });
  }
  kit::Status focus_window(std::string_view label) override { return with_window(label, [](auto& w) { w.focus(); }); }
  kit::Status set_window_resizable(std::string_view label, bool resizable) override {
    return with_window(label, [resizable](auto& w) { w.set_resizable(resizable); });
  }
  kit::Status set_window_min_size(std::string_view label, int width, int height) override {
    return with_window(label, [=](auto& w) { w.set_min_size(width, height); });
  }
  kit::Status set_window_size(std::string_view label, int width, int height) override {
    return with_window(label, [=](auto& w) { w.set_size(width, height); });
  }
  kit::Status center_window(std::string_view label) override { return with_window(label, [](auto& w) { w.center(); }); }
  kit::Status set_window_title(std::string_view label, std::string title) override {
    // Capturing title by reference works because with_window calls the lambda before it returns; a
    // lambda kept for later would need its own copy.
    return with_window(label, [&title](auto& w) { w.set_title(std::move(title)); });
  }
  kit::Status set_window_icon(std::string_view label, std::string png) override {
    auto w = app_.window(label);
    if (!w) return no_window(label);
    // Does not go through with_window, because the status of set_icon_png has to reach the caller
    // and with_window drops what its function returns. The span points into `png`, which lives
    // until this method returns.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(png.data());
    return w->set_icon_png(std::span<const std::uint8_t>(bytes, png.size()));
  }
  kit::Status collect_page_garbage(std::string_view label, bool thorough) override {
    return with_window(label, [thorough](auto& w) { w.collect_garbage(thorough); });
  }
  std::vector<std::string> window_labels() override {
    // The shell finds windows by label but does not list them: the labels are the main
    // window's and those made here, while they still exist.
    std::vector<std::string> out;
    if (app_.window("main")) out.emplace_back("main");
    std::lock_guard lock(made_mu_);
    // Labels of closed windows stay in made_ until this call removes them, so the list is pruned
    // before it is copied out. The lock covers both steps, since create_window may add a label
    // from another thread.
    std::erase_if(made_, [this](const std::string& label) { return !app_.window(label).has_value(); });
    out.insert(out.end(), made_.begin(), made_.end());
    return out;
  }
  kit::Status create_window(const NewWindow& n) override {
    shell::WindowOptions o;
    o.label = n.label;
    o.page = n.page;
    o.title = n.title;
    o.width = n.width;
    o.height = n.height;
    o.min_width = n.min_width;
    o.min_height = n.min_height;
    o.init_script = n.init_script;
    o.position = n.position;
    // Exactly one of the two placements applies: a position of (100, 50) gives centered = false,
    // no position gives centered = true.
    o.centered = !n.position.has_value();
    // Shared with the callback so that the promise outlives this call: when the wait below times
    // out, a late answer still has somewhere to go.
    auto outcome = std::make_shared<std::promise<kit::Status>>();
    auto future = outcome->get_future();
    app_.create_window(std::move(o), [outcome](kit::Status st) { outcome->set_value(std::move(st)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return kit::fail("the window system did not answer");
    auto st = future.get();
    if (!st) return st;
    // Reached only on success, so a refused creation adds no label. The mutex is taken this late
    // because holding it through the wait would block window_labels for up to 20 seconds.
    std::lock_guard lock(made_mu_);
    made_.push_back(n.label);
    return {};
  }
  std::optional<DisplayArea> main_display() override {
    auto area = app_.main_display();
    if (!area) return std::nullopt;
    // Filled by position, so the values must keep the order of DisplayArea's fields; swapping two
    // of the ints would still compile.
    return DisplayArea{area->scale, area->x, area->y, area->width, area->height};
  }

  void emit(std::string_view event, std::string payload_json) override {
    if (auto st = app_.emit_text(event, shell::JsonText{std::move(payload_json)}); !st)
      VLOG_WARN(kTarget, "emit {}: {}", event, st.error().chain());
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    if (auto st = app_.emit_text_to(label, event, shell::JsonText{std::move(payload_json)}); !st)
      VLOG_WARN(kTarget, "emit {} to {}: {}", event, label, st.error().chain());
  }

  kit::Status open_url(std::string_view target) override { return app_.open_external(target); }
  void notify(std::string_view title, std::string_view body) override {
    app_.notification().show(std::string(title), std::string(body));
  }

  kit::Status set_autostart(bool enabled) override {
    return enabled ? app_.autostart().enable() : app_.autostart().disable();
  }
  kit::Result<bool> autostart_enabled() override { return app_.autostart().is_enabled(); }

  kit::Status create_tray(const TrayMenu& menu, std::string tooltip) override {
    // A click can come before setup_on_shell has called set_handle, since the tray is created
    // during setup; a click in that gap is ignored.
    return create_main_tray(app_, menu, std::move(tooltip), [this](const std::string& item_id) {
      if (handle_) on_tray_menu(*handle_, item_id);
    });
  }
  void update_tray(TrayMenu menu, std::string tooltip) override {
    if (!app_.tray().exists(kTrayId)) return;
    (void)app_.tray().set_menu(kTrayId, to_shell_menu(menu));
    (void)app_.tray().set_tooltip(kTrayId, std::move(tooltip));
  }

  void exit(int code) override { app_.exit(code); }
  void restart_app() override {
    // restart() ends the process and never returns; from a command body it must not run on the
    // caller's stack, or the answer to the page would never be written.
    app_.post([&app = app_] { app.restart(); });
  }

 private:
  // The status tells only whether the label was found: what the shell call inside f returns is not
  // passed on. f runs before this returns, so it may capture the caller's locals by reference.
  template <typename F>
  kit::Status with_window(std::string_view label, F f) {
    auto w = app_.window(label);
    if (!w) return no_window(label);
    f(*w);
    return {};
  }

  shell::Shell& app_;
  AppHandle* handle_ = nullptr;
  std::mutex made_mu_;
  std::vector<std::string> made_;  // guarded by made_mu_
};

// Everything setup started, kept for the life of the process as a managed state of the shell.
struct Core {
  // Declared before `started` because members are destroyed in reverse order: setup was given a
  // reference to the adapter, so what it started must go first, while the adapter still exists.
  std::unique_ptr<ShellAdapter> adapter;
  Started started;
};

#ifdef VIRELO_AUTOMATION_COMMANDS
// Needs the exact text 1: unset, empty or "true" all mean off. The variable is read again on each
// call, so registering the rows and answering automation_open_window decide separately.
bool automation_enabled() {
  const char* v = std::getenv("VIRELO_AUTOMATION");
  return v && std::string_view(v) == "1";
}

// Test-only (end-to-end tests): opens a window with any label on any page, so the tests can try
// the command bridge from windows the application itself does not open.
void automation_open_window(shell::CommandCall& call) {
  const kit::Json* args = call.json_args();
  auto label = args ? kit::get_string(*args, "label") : kit::Result<std::string>(kit::fail("label is missing"));
  auto page = args ? kit::get_string(*args, "page") : kit::Result<std::string>(kit::fail("page is missing"));
  if (!label) return call.resolver.reject(label.error().message());
  if (!page) return call.resolver.reject(page.error().message());
  shell::WindowOptions o;
  o.label = *label;
  o.page = *page;
  o.title = *label;
  o.width = 480;
  o.height = 360;
  // The callback may run after this function has returned, so it keeps its own copy of the
  // resolver and no reference to `call`.
  shell::Resolver r = call.resolver;
  call.app->create_window(o, [r](kit::Status s) {
    if (s) r.resolve(nullptr);
    else r.reject(s.error().message());
  });
}

// Test-only: a sync command whose body blocks for `ms` milliseconds (at most 10 s), so the
// tests can see the window paint and answer other calls meanwhile.
CommandRows automation_command_rows() {
  CommandRows rows;
  rows.push_back(sync_row("automation_block", [](const CommandArgs& args) -> CommandResult {
    auto ms = args.unsigned_int("ms");
    if (!ms) return reject(ms.error());
    // Clamped before the conversion: 25000 becomes 10000 and 300 stays 300, and a huge unsigned
    // value never reaches the signed millisecond count.
    kit::real_clock().sleep_blocking(std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 10'000)));
    return reply_null();
  }));
  return rows;
}
#endif

}  // namespace

kit::Status create_main_tray(shell::Shell& app, const TrayMenu& menu, std::string tooltip,
                             std::function<void(const std::string&)> on_menu) {
  shell::TrayOptions options;
  // Must be the id update_tray looks for; with another one it would find no icon and return
  // without a word.
  options.id = std::string(kTrayId);
  options.menu = to_shell_menu(menu);
  options.tooltip = std::move(tooltip);
  // The application's own icon, in colour: StatusNotifier hosts have no template (monochrome)
  // form to ask for.
  const auto& png = app.context().tray_icon_png;
  options.icon_png.assign(png.begin(), png.end());
  options.on_menu = std::move(on_menu);
  return app.tray().create(std::move(options));
}

AppHandle* app_handle(shell::Shell& app) {
  Core* core = app.try_state<Core>();
  return core ? core->started.app.get() : nullptr;
}

kit::Status setup_on_shell(shell::Shell& app) {
  // The order matters. The adapter must exist before setup, which takes it by reference; the
  // handle exists only after setup; and manage comes last, so a failed setup leaves no Core behind
  // and app_handle goes on returning nullptr.
  auto core = std::make_shared<Core>();
  core->adapter = std::make_unique<ShellAdapter>(app);
  SetupInputs inputs{
      .shell = *core->adapter,
      .runtime = app.runtime(),
      .context = app.context(),
      .args = app.args(),
      .credentials = nullptr,
      .profile_checks =
          ProfileChecks{
              .validate_profile = [](const kit::Json& profile) { return backend::validate_profile(profile); },
              .profile_meta_from =
                  [](const kit::Json& profile, const backend::Account& account) {
                    return backend::profile_meta_from(profile, std::optional<backend::Account>(account));
                  },
          },
      .data_dir = std::nullopt,
      .clock = nullptr,
      .install_logger = true,
  };
#ifdef VIRELO_AUTOMATION_COMMANDS
  if (automation_enabled()) inputs.more_commands.push_back(automation_command_rows());
#endif
  auto started = setup(std::move(inputs));
  if (!started) return kit::fail(started.error());
  core->started = std::move(*started);
  core->adapter->set_handle(core->started.app.get());
  app.manage<Core>(core);
  return {};
}

bool dispatch_from_shell(shell::CommandCall& call) {
#ifdef VIRELO_AUTOMATION_COMMANDS
  // Handled ahead of the dispatcher because it needs the shell's own call and application, while a
  // row's body gets just its CommandArgs. True means the call was taken, even when its arguments
  // are rejected.
  if (call.name == "automation_open_window" && automation_enabled()) {
    automation_open_window(call);
    return true;
  }
#endif
  AppHandle* handle = app_handle(*call.app);
  if (!handle) return false;
  shell::Resolver resolver = call.resolver;
  // Moves the payload out, so `call` no longer holds its arguments after this. The resolver is
  // captured by value, which lets the answer arrive after this function has returned.
  CommandCall inner{
      .name = call.name,
      .args = std::move(call.payload),
      .window_label = call.window_label,
      .resolve =
          [resolver](CommandResult result) {
            // The body's text goes on as it stands (the dispatcher has checked it is JSON).
            if (result) resolver.resolve_text(shell::JsonText{std::move(result->text)});
            else resolver.reject(std::move(result.error()));
          },
  };
  return dispatch_command(*handle, std::move(inner));
}

}  // namespace app
