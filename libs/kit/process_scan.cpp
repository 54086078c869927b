#include "kit/process_scan.h"

#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kit {

namespace fs = std::filesystem;

namespace {

constexpr auto kPoll = std::chrono::milliseconds{50};

bool same_path(const fs::path& a, const fs::path& b) { return a.string() == b.string() || a == b; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
// A pidfd turns readable once its process has exited.
bool pidfd_exited(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::optional<fs::path> process_executable(pid_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return fs::path(s);
}

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    char* end = nullptr;
    std::string name = e.path().filename().string();
    long fd = std::strtol(name.c_str(), &end, 10);
    if (!end || *end != '\0') continue;
    std::error_code rec;
    fs::path target = fs::read_symlink(e.path(), rec);
    fds[static_cast<int>(fd)] = rec ? "?" : target.string();
  }
  return fds;
}

std::vector<pid_t> processes_running(const fs::path& exe) {
  const fs::path want = canonical_or_same(exe);
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (!end || *end != '\0' || v < 1 || v == self) continue;
      auto got = process_executable(static_cast<pid_t>(v));
      if (got && same_path(*got, want)) found.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
  }
  return found;
}

std::size_t stop_processes_running(const fs::path& exe, std::chrono::milliseconds grace, Clock& clock) {
  const fs::path want = canonical_or_same(exe);
  std::size_t count = 0;
  for (pid_t pid : processes_running(want)) {
    int fd = pidfd_open(pid);
    if (fd < 0) continue;
    auto again = process_executable(pid);
    if (!again || !same_path(*again, want) || pidfd_send(fd, SIGTERM) != 0) {
      ::close(fd);
      continue;
    }
    auto deadline = clock.now() + grace;
    while (!pidfd_exited(fd) && clock.now() < deadline) clock.sleep_blocking(kPoll);
    if (!pidfd_exited(fd)) pidfd_send(fd, SIGKILL);
    ::close(fd);
    ++count;
  }
  return count;
}

}  // namespace kit
