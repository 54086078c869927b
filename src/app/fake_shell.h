// A recording ShellPort for tests: keeps windows as labels with a visible flag, records every
// call in order, and can be told to refuse.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/shell_port.h"

namespace app::testing {

class FakeShell final : public ShellPort {
 public:
  struct Window {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool resizable = true;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    std::string title;
    std::string icon_png;
  };
  struct Event {
    std::string target;  // "" for all windows
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  FakeShell() { windows["main"] = Window{}; }

  // Switches.
  bool refuse_tray = false;
  bool refuse_open = false;
  bool refuse_autostart = false;
  bool refuse_window_ops = false;

  // ---- windows
  bool window_exists(std::string_view label) override {
    std::lock_guard l(mu);
    return windows.contains(std::string(label));
  }
  bool window_visible(std::string_view label) override {
    std::lock_guard l(mu);
    auto it = windows.find(std::string(label));
    return it != windows.end() && it->second.visible;
  }
  kit::Status show_window(std::string_view label) override {
    return op("show", label, [](Window& w) { w.visible = true; });
  }
  kit::Status hide_window(std::string_view label) override {
    return op("hide", label, [](Window& w) { w.visible = false; });
  }
  kit::Status unminimize_window(std::string_view label) override {
    return op("unminimize", label, [](Window& w) { w.minimized = false; });
  }
  kit::Status focus_window(std::string_view label) override {
    return op("focus", label, [](Window& w) { w.focused = true; });
  }
  kit::Status set_window_resizable(std::string_view label, bool resizable) override {
    return op(fmt::format("resizable={}", resizable), label, [&](Window& w) { w.resizable = resizable; });
  }
  kit::Status set_window_min_size(std::string_view label, int width, int height) override {
    return op(fmt::format("min_size={}x{}", width, height), label, [&](Window& w) {
      w.min_width = width;
      w.min_height = height;
    });
  }
  kit::Status set_window_size(std::string_view label, int width, int height) override {
    return op(fmt::format("size={}x{}", width, height), label, [&](Window& w) {
      w.width = width;
      w.height = height;
    });
  }
  kit::Status center_window(std::string_view label) override {
    return op("center", label, [](Window&) {});
  }
  kit::Status set_window_title(std::string_view label, std::string title) override {
    return op("title=" + title, label, [&](Window& w) { w.title = title; });
  }
  kit::Status set_window_icon(std::string_view label, std::string png) override {
    return op(fmt::format("icon={} bytes", png.size()), label, [&](Window& w) { w.icon_png = png; });
  }
  kit::Status collect_page_garbage(std::string_view label, bool thorough) override {
    return op(thorough ? "collect_garbage thorough" : "collect_garbage", label, [](Window&) {});
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  kit::Status create_window(const NewWindow& options) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("create_window {}", options.label));
    if (refuse_window_ops) return kit::fail("refused");
    Window w;
    w.title = options.title;
    w.width = options.width;
    w.height = options.height;
    w.min_width = options.min_width;
    w.min_height = options.min_height;
    windows[options.label] = w;
    created.push_back(options);
    return {};
  }
  std::optional<DisplayArea> main_display() override {
    std::lock_guard l(mu);
    return display;
  }
  std::vector<NewWindow> created;      // guarded by mu
  std::optional<DisplayArea> display;  // what main_display answers

  // ---- events
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard l(mu);
    events.push_back(Event{"", std::string(event), std::move(payload_json)});
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    std::lock_guard l(mu);
    events.push_back(Event{std::string(label), std::string(event), std::move(payload_json)});
  }

  // ---- outside
  kit::Status open_url(std::string_view target) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("open_url {}", target));
    if (refuse_open) return kit::fail("No such file or directory");
    opened.emplace_back(target);
    return {};
  }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard l(mu);
    notifications.emplace_back(std::string(title), std::string(body));
  }

  kit::Status set_autostart(bool enabled) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("set_autostart {}", enabled));
    if (refuse_autostart) return kit::fail("login item refused");
    autostart = enabled;
    return {};
  }
  kit::Result<bool> autostart_enabled() override {
    std::lock_guard l(mu);
    return autostart;
  }

  // ---- tray
  kit::Status create_tray(const TrayMenu& menu, std::string tooltip) override {
    std::lock_guard l(mu);
    calls.push_back("create_tray");
    if (refuse_tray) return kit::fail("no tray host");
    tray = TrayState{menu, std::move(tooltip)};
    tray_updates.push_back(*tray);
    return {};
  }
  void update_tray(TrayMenu menu, std::string tooltip) override {
    std::lock_guard l(mu);
    if (!tray) return;
    tray = TrayState{std::move(menu), std::move(tooltip)};
    tray_updates.push_back(*tray);
  }

  // ---- end
  void exit(int code) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("exit {}", code));
    exit_code = code;
  }
  void restart_app() override {
    std::lock_guard l(mu);
    calls.push_back("restart_app");
    restarted = true;
  }

  // ---- recorded state; lock `mu` when other threads may still call in
  struct TrayState {
    TrayMenu menu;
    std::string tooltip;
  };
  std::mutex mu;
  std::map<std::string, Window> windows;
  std::vector<std::string> calls;
  std::vector<Event> events;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::optional<TrayState> tray;
  std::vector<TrayState> tray_updates;
  bool autostart = false;
  std::optional<int> exit_code;
  bool restarted = false;

  std::vector<std::string> calls_snapshot() {
    std::lock_guard l(mu);
    return calls;
  }
  std::optional<TrayState> tray_snapshot() {
    std::lock_guard l(mu);
    return tray;
  }
  std::vector<Event> events_snapshot() {
    std::lock_guard l(mu);
    return events;
  }

 private:
  template <typename F>
  kit::Status op(const std::string& what, std::string_view label, F f) {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("{} {}", what, label));
    if (refuse_window_ops) return kit::fail("window refused");
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return kit::fail(fmt::format("no window {}", label));
    f(it->second);
    return {};
  }
};

}  // namespace app::testing
