// The application log: the ring of the newest lines that `get_logs` shows, and the process's
// logger, which feeds that ring and appends to app.log in the data directory.
//
// Threads: any thread may log. The ring has its own mutex; the logger's file has another. The
// two are never held together.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/log.h"

namespace app {

// Targets of the application's own records. The logger keeps only targets starting "virelo".
inline constexpr const char* kLogTarget = "virelo_desktop_lib";
inline constexpr const char* kStateTarget = "virelo_desktop_lib::state";
inline constexpr const char* kProfileTarget = "virelo_desktop_lib::profile";
inline constexpr const char* kTrayTarget = "virelo_desktop_lib::tray";

// The newest log lines, oldest first. Shared by the logger, the application state and the
// readers of an application-run core's output (which push "[core] " lines).
class LogRing {
 public:
  static constexpr std::size_t kCapacity = 1000;

  void push(std::string line);
  std::vector<std::string> lines() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// Appends one line, dropping the oldest when the ring already holds kCapacity lines.
void push_log_line(LogRing& ring, std::string line);

// "%H:%M:%S LEVEL message", the level left-aligned in 5 columns.
std::string ring_line(std::chrono::system_clock::time_point at, kit::log::Level level, std::string_view message);
// "%Y-%m-%d " + ring line + "\n".
std::string file_line(std::chrono::system_clock::time_point at, std::string_view ring_line);

// app.log is moved to app.log.1 at start when it is larger than this.
inline constexpr std::uintmax_t kLogRotateBytes = 5 * 1024 * 1024;  // 5,242,880

// The process's logger: records of levels error, warn and info whose target starts with
// "virelo" become one ring line and one appended file line. Writes are unbuffered.
class FileLogger final : public kit::log::Logger {
 public:
  // `fd` is an open append-mode descriptor that the logger now owns, or -1 for no file.
  FileLogger(std::shared_ptr<LogRing> ring, int fd);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool enabled(kit::log::Level level, std::string_view target) const override;
  void log(const kit::log::Record& record) override;
  void flush() override {}

  bool has_file() const { return fd_ >= 0; }

 private:
  std::shared_ptr<LogRing> ring_;
  std::mutex file_mu_;  // serialises file writes so lines never interleave
  int fd_;
};

// Moves `log_path` to its ".1" sibling when it is larger than kLogRotateBytes (a failed rename
// is ignored), then opens it for appending. Returns the descriptor, or -1 when it cannot be
// opened.
int open_app_log(const std::filesystem::path& log_path);

// Rotates and opens app.log in `data_dir` and installs the logger with maximum level info.
// When a logger is installed already, the new one is dropped and the level stays.
void install_file_logger(const std::filesystem::path& data_dir, std::shared_ptr<LogRing> ring);

}  // namespace app
