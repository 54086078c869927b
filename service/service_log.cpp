#include "service/service_log.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "ipc/service_dir.h"
#include "kit/log.h"
#include "service/dir_safety.h"

namespace service {

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // dropped: the log must never take the service down
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class ServiceLogger final : public kit::log::Logger {
 public:
  bool enabled(kit::log::Level level, std::string_view) const override {
    return level != kit::log::Level::off && level <= kit::log::Level::info;
  }
  void log(const kit::log::Record& r) override { log_line(r.message); }
};

}  // namespace

std::string format_log_line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line += ' ';
  line += message;
  return line;
}

void log_line(std::string_view message) {
  std::string line = format_log_line(message);
  line += '\n';
  // One write per line, so lines from concurrent threads never interleave.
  write_all(STDOUT_FILENO, line);
  // Never inside a directory root refused, and never through a link.
  auto fd = open_in_service_dir(ipc::service_dir(), "service.log", O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return;
  write_all(*fd, line);
  ::close(*fd);
}

void install_service_logger() {
  if (kit::log::set_logger(std::make_unique<ServiceLogger>())) kit::log::set_max_level(kit::log::Level::info);
}

}  // namespace service
