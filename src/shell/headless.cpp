// The display side of a headless application: window records only, work run at once.
#include "shell/display.h"

#include <fmt/format.h>

#include "shell/bridge.h"

namespace shell {
namespace {

class HeadlessDisplay final : public Display {
 public:
  explicit HeadlessDisplay(Shell& app) : shell_(app) {}

  void post(std::function<void()> work) override { work(); }
  bool on_main_thread() const override { return true; }

  void create_window(const WindowOptions& o, std::function<void(kit::Status)> done) override {
    auto& in = shell_.internal();
    kit::Status status;
    if (shell_.window(o.label)) {
      status = kit::fail(fmt::format("a window labelled {} exists", o.label));
    } else {
      WindowInfo info;
      info.label = o.label;
      info.title = o.title;
      info.url = page_url(o.page);
      info.width = o.width;
      info.height = o.height;
      info.min_width = o.min_width;
      info.min_height = o.min_height;
      info.visible = o.visible;
      info.focused = o.visible && o.focused;
      info.resizable = o.resizable;
      info.position = o.position;
      in.record(info);
    }
    if (done) done(status);
  }

  void window_command(const std::string& label, const WindowCommand& c) override {
    auto& in = shell_.internal();
    if (!shell_.window(label)) return;
    using K = WindowCommand::Kind;
    switch (c.kind) {
      case K::close:
        if (in.window_event(label, WindowEventKind::close_requested)) return;
        [[fallthrough]];
      case K::destroy:
        in.forget(label);
        in.window_event(label, WindowEventKind::destroyed);
        return;
      default:
        break;
    }
    in.update(label, [&](WindowInfo& w) {
      switch (c.kind) {
        case K::show: w.visible = true; break;
        case K::hide: w.visible = false; w.focused = false; break;
        case K::unminimize: w.minimized = false; break;
        case K::focus: w.focused = w.visible; break;
        case K::set_title: w.title = c.text; break;
        case K::set_size: w.width = c.a; w.height = c.b; break;
        case K::set_min_size: w.min_width = c.a; w.min_height = c.b; break;
        case K::set_resizable: w.resizable = c.flag; break;
        case K::toggle_maximize: w.maximized = !w.maximized; break;
        default: break;
      }
    });
  }

  void deliver(const Event& e) override { shell_.internal().observe(e); }
  void run_loop() override {}
  void quit_loop() override {}

 private:
  Shell& shell_;
};

}  // namespace

std::unique_ptr<Display> make_headless_display(Shell& app) { return std::make_unique<HeadlessDisplay>(app); }

}  // namespace shell
