#include "shell/tray.h"

#include <fmt/format.h>

namespace shell {

MenuItem MenuItem::plain(std::string id, std::string text, bool enabled) {
  return MenuItem{Kind::plain, std::move(id), std::move(text), enabled, false};
}
MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
  return MenuItem{Kind::check, std::move(id), std::move(text), enabled, checked};
}
MenuItem MenuItem::separator() { return MenuItem{Kind::separator, {}, {}, true, false}; }

const MenuItem* Menu::find(std::string_view id) const {
  for (const auto& item : items)
    if (item.kind != MenuItem::Kind::separator && item.id == id) return &item;
  return nullptr;
}

kit::Status validate_menu(const Menu& menu) {
  for (const auto& item : menu.items) {
    if (item.kind == MenuItem::Kind::separator) continue;
    if (item.id.empty()) return kit::fail(fmt::format("menu item \"{}\" has no id", item.text));
    if (item.text.empty()) return kit::fail(fmt::format("menu item {} has no text", item.id));
  }
  return {};
}

kit::Status RecordingTrayHost::create(TrayOptions options) {
  std::lock_guard lock(mu_);
  if (fail_create_) return kit::fail(*std::exchange(fail_create_, std::nullopt));
  if (auto ok = validate_menu(options.menu); !ok) return ok;
  if (icons_.contains(options.id)) return kit::fail(fmt::format("tray icon {} exists", options.id));
  std::string id = options.id;
  Icon icon;
  icon.history.push_back(options.menu);
  icon.options = std::move(options);
  icons_.emplace(std::move(id), std::move(icon));
  return {};
}

bool RecordingTrayHost::exists(std::string_view id) const {
  std::lock_guard lock(mu_);
  return icons_.find(id) != icons_.end();
}

kit::Status RecordingTrayHost::set_menu(std::string_view id, Menu menu) {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return kit::fail(fmt::format("no tray icon {}", id));
  if (auto ok = validate_menu(menu); !ok) return ok;
  it->second.history.push_back(menu);
  it->second.options.menu = std::move(menu);
  return {};
}

kit::Status RecordingTrayHost::set_tooltip(std::string_view id, std::string tooltip) {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return kit::fail(fmt::format("no tray icon {}", id));
  it->second.options.tooltip = std::move(tooltip);
  return {};
}

kit::Status RecordingTrayHost::set_icon(std::string_view id, std::vector<std::uint8_t> png) {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return kit::fail(fmt::format("no tray icon {}", id));
  it->second.options.icon_png = std::move(png);
  return {};
}

void RecordingTrayHost::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = icons_.find(id); it != icons_.end()) icons_.erase(it);
}

std::optional<Menu> RecordingTrayHost::menu(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second.options.menu;
}

std::optional<std::string> RecordingTrayHost::tooltip(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second.options.tooltip;
}

std::optional<std::vector<std::uint8_t>> RecordingTrayHost::icon_png(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second.options.icon_png;
}

std::vector<Menu> RecordingTrayHost::menu_history(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return {};
  return it->second.history;
}

bool RecordingTrayHost::click(std::string_view id, const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return false;
    handler = it->second.options.on_menu;
  }
  if (handler) handler(item_id);  // outside the lock: the handler may rebuild the menu
  return true;
}

void RecordingTrayHost::fail_next_create(std::string message) {
  std::lock_guard lock(mu_);
  fail_create_ = std::move(message);
}

}  // namespace shell
