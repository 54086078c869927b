// The tray icon: a menu model that tests can inspect, the host interface, and a recording host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace shell {

struct MenuItem {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only

  static MenuItem plain(std::string id, std::string text, bool enabled = true);
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
  static MenuItem separator();
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  const MenuItem* find(std::string_view id) const;
  bool operator==(const Menu&) const = default;
};

// Checks a menu before it is shown: every item but a separator needs an id and a text.
kit::Status validate_menu(const Menu& menu);

struct TrayOptions {
  std::string id;
  Menu menu;
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;        // empty: no icon of our own
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
};

// Tray icons by id. Every method may be called from any thread: the model changes at once, the
// visible icon follows on the main thread. Errors come from checking the menu and the image.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual kit::Status create(TrayOptions options) = 0;
  virtual bool exists(std::string_view id) const = 0;
  virtual kit::Status set_menu(std::string_view id, Menu menu) = 0;
  virtual kit::Status set_tooltip(std::string_view id, std::string tooltip) = 0;
  virtual kit::Status set_icon(std::string_view id, std::vector<std::uint8_t> png) = 0;
  virtual void remove(std::string_view id) = 0;
};

// Keeps what was asked of it, for tests: the current menu and tooltip of each icon, every menu
// set, and a way to click an item. Thread-safe.
class RecordingTrayHost final : public TrayHost {
 public:
  kit::Status create(TrayOptions options) override;
  bool exists(std::string_view id) const override;
  kit::Status set_menu(std::string_view id, Menu menu) override;
  kit::Status set_tooltip(std::string_view id, std::string tooltip) override;
  kit::Status set_icon(std::string_view id, std::vector<std::uint8_t> png) override;
  void remove(std::string_view id) override;

  std::optional<Menu> menu(std::string_view id) const;
  std::optional<std::string> tooltip(std::string_view id) const;
  std::optional<std::vector<std::uint8_t>> icon_png(std::string_view id) const;  // empty: none set
  std::vector<Menu> menu_history(std::string_view id) const;  // the first menu included
  // Runs the icon's menu handler for an item, as a click would. False without such an icon.
  bool click(std::string_view id, const std::string& item_id);
  // The next create() fails with this message (once).
  void fail_next_create(std::string message);

 private:
  struct Icon {
    TrayOptions options;
    std::vector<Menu> history;
  };
  mutable std::mutex mu_;
  std::map<std::string, Icon, std::less<>> icons_;
  std::optional<std::string> fail_create_;
};

// The real host over libayatana-appindicator. Without a tray host on the session bus the icon is
// not shown; that is logged once and is not an error. `post` runs work on the main thread.
std::unique_ptr<TrayHost> make_indicator_tray_host(std::function<void(std::function<void()>)> post);

}  // namespace shell
