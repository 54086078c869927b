// Tray icons over libayatana-appindicator (StatusNotifierItem).
//
// Threads: the model (`icons_`, under `mu_`) is read and changed from any thread; the indicator
// objects and their menus are touched only on the main thread, through `post_`.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <unistd.h>

#include "kit/fs.h"
#include "kit/log.h"
#include "shell/single_instance.h"
#include "shell/tray.h"

namespace shell {
namespace {

// The icon file the indicator reads by name, written on the main thread. It lives in the
// runtime folder (memory) and is made again on every run, so it is written whole under a
// temporary name and renamed, without the fsync of kit::write_atomic, which must not run on
// the window's thread.
bool write_icon_file(const std::filesystem::path& file, std::span<const std::uint8_t> png) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < png.size()) {
    ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = ::close(fd) == 0 && done == png.size() && ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

constexpr const char* kTarget = "virelo_desktop_lib::shell";

bool is_png(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin())) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  ok = loader && gdk_pixbuf_loader_close(loader, nullptr) && ok;
  if (loader) g_object_unref(loader);
  return ok;
}

class IndicatorTrayHost final : public TrayHost {
 public:
  explicit IndicatorTrayHost(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

  kit::Status create(TrayOptions options) override {
    if (auto ok = validate_menu(options.menu); !ok) return ok;
    if (!options.icon_png.empty() && !is_png(options.icon_png)) return kit::fail("tray icon is not a PNG image");
    std::string id = options.id;
    {
      std::lock_guard lock(mu_);
      if (icons_.contains(id)) return kit::fail(fmt::format("tray icon {} exists", id));
      icons_[id] = std::make_shared<Icon>();
      icons_[id]->options = std::move(options);
    }
    post_([this, id] { realize(id); });
    return {};
  }

  bool exists(std::string_view id) const override {
    std::lock_guard lock(mu_);
    return icons_.find(id) != icons_.end();
  }

  kit::Status set_menu(std::string_view id, Menu menu) override {
    if (auto ok = validate_menu(menu); !ok) return ok;
    if (!change(id, [&](Icon& icon) { icon.options.menu = std::move(menu); })) return kit::fail(fmt::format("no tray icon {}", id));
    post_([this, id = std::string(id)] { rebuild_menu(id); });
    return {};
  }

  kit::Status set_tooltip(std::string_view id, std::string tooltip) override {
    if (!change(id, [&](Icon& icon) { icon.options.tooltip = std::move(tooltip); })) return kit::fail(fmt::format("no tray icon {}", id));
    post_([this, id = std::string(id)] { apply_tooltip(id); });
    return {};
  }

  kit::Status set_icon(std::string_view id, std::vector<std::uint8_t> png) override {
    if (!is_png(png)) return kit::fail("tray icon is not a PNG image");
    if (!change(id, [&](Icon& icon) { icon.options.icon_png = std::move(png); })) return kit::fail(fmt::format("no tray icon {}", id));
    post_([this, id = std::string(id)] { apply_icon(id); });
    return {};
  }

  void remove(std::string_view id) override {
    std::shared_ptr<Icon> icon;
    {
      std::lock_guard lock(mu_);
      auto it = icons_.find(id);
      if (it == icons_.end()) return;
      icon = it->second;
      icons_.erase(it);
    }
    post_([icon] {
      if (icon->indicator) {
        app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(icon->indicator);
        icon->indicator = nullptr;
      }
    });
  }

 private:
  struct Icon {
    TrayOptions options;
    AppIndicator* indicator = nullptr;  // main thread
    int icon_serial = 0;                // main thread
  };

  bool change(std::string_view id, const std::function<void(Icon&)>& f) {
    std::lock_guard lock(mu_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return false;
    f(*it->second);
    return true;
  }

  std::shared_ptr<Icon> get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
  }

  void realize(const std::string& id) {
    auto icon = get(id);
    if (!icon || icon->indicator) return;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      // Without a session bus there is no tray host to show it (and no bus is started for it).
      VLOG_INFO(kTarget, "no session bus: the tray icon is not shown");
      return;
    }
    icon->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
    apply_icon(id);
    apply_tooltip(id);
    rebuild_menu(id);
    watch_host();
  }

  void apply_icon(const std::string& id) {
    auto icon = get(id);
    if (!icon || !icon->indicator) return;
    std::vector<std::uint8_t> png;
    {
      std::lock_guard lock(mu_);
      png = icon->options.icon_png;
    }
    if (png.empty()) return;
    // The indicator takes icons by name from a folder: each image gets a new name, so hosts that
    // cache by name show the new one.
    auto dir = runtime_dir();
    if (!dir) return;
    std::filesystem::path folder = *dir / "virelo-tray";
    if (!kit::ensure_dir(folder, 0700)) return;
    std::string name = fmt::format("{}-{}-{}", id, ::getpid(), ++icon->icon_serial);
    std::filesystem::path file = folder / (name + ".png");
    if (!write_icon_file(file, png)) return;
    if (icon->icon_serial > 1) {
      std::error_code ec;
      std::filesystem::remove(folder / fmt::format("{}-{}-{}.png", id, ::getpid(), icon->icon_serial - 1), ec);
    }
    app_indicator_set_icon_theme_path(icon->indicator, folder.c_str());
    app_indicator_set_icon_full(icon->indicator, name.c_str(), id.c_str());
  }

  void apply_tooltip(const std::string& id) {
    auto icon = get(id);
    if (!icon || !icon->indicator) return;
    std::string tooltip;
    {
      std::lock_guard lock(mu_);
      tooltip = icon->options.tooltip;
    }
    // StatusNotifier hosts show the title as the icon's tooltip.
    app_indicator_set_title(icon->indicator, tooltip.c_str());
  }

  void rebuild_menu(const std::string& id) {
    auto icon = get(id);
    if (!icon || !icon->indicator) return;
    Menu menu;
    {
      std::lock_guard lock(mu_);
      menu = icon->options.menu;
    }
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const auto& item : menu.items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::separator: widget = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::plain: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
        case MenuItem::Kind::check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind != MenuItem::Kind::separator) {
        auto* click = new Click{this, id, item.id};
        g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, Click* c) { c->host->clicked(*c); }),
                              click, [](gpointer p, GClosure*) { delete static_cast<Click*>(p); },
                              GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
    }
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(icon->indicator, GTK_MENU(gtk_menu));
  }

  struct Click {
    IndicatorTrayHost* host;
    std::string icon_id;
    std::string item_id;
  };

  void clicked(const Click& c) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      auto it = icons_.find(c.icon_id);
      if (it == icons_.end()) return;
      handler = it->second->options.on_menu;
    }
    if (handler) handler(c.item_id);
  }

  void watch_host() {
    if (watching_) return;
    watching_ = true;
    g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer) {
          VLOG_INFO(kTarget, "no tray host on the session bus: the tray icon is not shown");
        },
        nullptr, nullptr);
  }

  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Icon>, std::less<>> icons_;
  bool watching_ = false;  // main thread
};

}  // namespace

std::unique_ptr<TrayHost> make_indicator_tray_host(std::function<void(std::function<void()>)> post) {
  return std::make_unique<IndicatorTrayHost>(std::move(post));
}

}  // namespace shell
