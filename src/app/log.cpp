#include "app/log.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kit/clock.h"

namespace app {

void LogRing::push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogRing::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::size_t LogRing::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

void push_log_line(LogRing& ring, std::string line) { ring.push(std::move(line)); }

std::string ring_line(std::chrono::system_clock::time_point at, kit::log::Level level, std::string_view message) {
  return fmt::format("{} {:<5} {}", kit::format_local_time(at, "%H:%M:%S"), kit::log::level_name(level), message);
}

std::string file_line(std::chrono::system_clock::time_point at, std::string_view ring_line) {
  return fmt::format("{} {}\n", kit::format_local_time(at, "%Y-%m-%d"), ring_line);
}

FileLogger::FileLogger(std::shared_ptr<LogRing> ring, int fd) : ring_(std::move(ring)), fd_(fd) {}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogger::enabled(kit::log::Level level, std::string_view target) const {
  using kit::log::Level;
  bool level_kept = level == Level::error || level == Level::warn || level == Level::info;
  return level_kept && target.size() >= 6 && target.starts_with("virelo");
}

void FileLogger::log(const kit::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  auto now = std::chrono::system_clock::now();
  std::string line = ring_line(now, record.level, record.message);
  std::string to_file = file_line(now, line);
  push_log_line(*ring_, std::move(line));

  std::lock_guard lock(file_mu_);
  if (fd_ < 0) return;
  // One write per line on an O_APPEND descriptor; a failure is dropped, the ring has the line.
  std::string_view rest = to_file;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

int open_app_log(const std::filesystem::path& log_path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(log_path, ec);
  if (!ec && size > kLogRotateBytes) {
    auto rotated = log_path;
    rotated.replace_extension("log.1");
    std::filesystem::rename(log_path, rotated, ec);  // on failure the old log keeps growing
  }
  return ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void install_file_logger(const std::filesystem::path& data_dir, std::shared_ptr<LogRing> ring) {
  int fd = open_app_log(data_dir / "app.log");
  if (kit::log::set_logger(std::make_unique<FileLogger>(std::move(ring), fd)))
    kit::log::set_max_level(kit::log::Level::info);
}

}  // namespace app
