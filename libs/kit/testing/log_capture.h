// Captures the log records in tests. The process has one logger, installed on
// first use; each test clears it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kit/log.h"

namespace kit::testing {

class CaptureLogger final : public kit::log::Logger {
 public:
  bool enabled(kit::log::Level level, std::string_view target) const override {
    return level <= kit::log::Level::info && target.starts_with("virelo");
  }
  void log(const kit::log::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(kit::log::level_name(r.level)) + " " + std::string(r.target) + " " + std::string(r.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // The process-wide capture, installed on first call.
  static CaptureLogger& get() {
    static CaptureLogger* logger = [] {
      auto l = std::make_unique<CaptureLogger>();
      auto* raw = l.get();
      if (!kit::log::set_logger(std::move(l))) std::abort();
      kit::log::set_max_level(kit::log::Level::info);
      return raw;
    }();
    return *logger;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kit::testing
