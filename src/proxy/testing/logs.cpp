/*
 * Collects log records in one process-wide list that tests can search. The logger appends from
 * whichever thread logs, so every access takes the same mutex. Lines pile up across tests until
 * cleared.
 */
#include "proxy/testing/logs.h"

#include <cstdlib>
#include <mutex>

#include "kit/log.h"

namespace proxy::testing {

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

class Capturing final : public kit::log::Logger {
 public:
  bool enabled(kit::log::Level, std::string_view) const override { return true; }
  void log(const kit::log::Record& r) override {
    std::lock_guard lock(g_mu);
    g_lines.push_back(std::string(kit::log::level_name(r.level)) + " " + std::string(r.message));
  }
};

}  // namespace

void capture_logs() {
  // A repeated call keeps the installed logger and the lines collected so far.
  static std::once_flag once;
  std::call_once(once, [] {
    kit::log::set_logger(std::make_unique<Capturing>());
    kit::log::set_max_level(kit::log::Level::debug);
  });
}

std::vector<std::string> logged() {
  std::lock_guard lock(g_mu);
  // Returns a copy, made under the lock, so later logging cannot change it.
  return g_lines;
}

void clear_logged() {
  std::lock_guard lock(g_mu);
  g_lines.clear();
}

bool logged_contains(const std::string& fragment) {
  std::lock_guard lock(g_mu);
  for (const auto& l : g_lines)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace proxy::testing
