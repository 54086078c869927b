#include "shell/predecessor.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace shell {

std::optional<pid_t> parse_predecessor(const char* value) {
  if (!value || !*value) return std::nullopt;
  std::string_view text(value);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  // A process descriptor becomes readable once the process has exited, after the kernel has
  // closed its files (and so its sockets), whether or not its parent has reaped it yet.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Rounded up, so a wait never ends short of the limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      ended = true;
      break;
    }
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return ended;
}

}  // namespace shell
