#include "assistant/live_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kit/json.h"

namespace assistant {

namespace {

std::optional<std::uint64_t> size_of(const std::filesystem::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sb.st_size);
}

}  // namespace

FrameTail::FrameTail(std::filesystem::path path, Emit emit) : path_(std::move(path)), emit_(std::move(emit)) {
  offset_ = size_of(path_).value_or(0);
}

void FrameTail::pass() {
  auto size = size_of(path_);
  if (!size) {
    offset_ = 0;
    return;
  }
  if (*size < offset_) offset_ = 0;
  if (*size == offset_) return;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string bytes(*size - offset_, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return;
  bytes.resize(got);
  std::size_t last = bytes.rfind('\n');
  if (last == std::string::npos) return;
  std::size_t start = 0;
  while (start <= last) {
    std::size_t nl = bytes.find('\n', start);
    std::string line = bytes.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    kit::Json value = kit::Json::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    emit_(value.dump());
  }
  offset_ += last + 1;
}

void watch_live_frames(const std::filesystem::path& path, FrameTail::Emit emit) {
  FrameTail tail(path, std::move(emit));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds{250});
    tail.pass();
  }
}

}  // namespace assistant
