#include "service/core_child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <utility>

extern char** environ;

namespace service {

kit::Result<CoreChild> CoreChild::spawn(const std::string& program, const std::vector<std::string>& args, int out_fd,
                                        int err_fd) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // The root core outlives nothing of ours: were it to hold the service's listener or an open
  // connection, a core left behind by a dead service would keep the port.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The service ignores SIGPIPE and its threads may block signals; the core starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return kit::fail(kit::errno_error("spawn " + program, rc));
  CoreChild c;
  c.pid_ = pid;
  c.reaped_ = false;
  return c;
}

CoreChild::CoreChild(CoreChild&& o) noexcept { *this = std::move(o); }

CoreChild& CoreChild::operator=(CoreChild&& o) noexcept {
  if (this != &o) {
    if (!reaped_) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}

CoreChild::~CoreChild() {
  if (!reaped_) kill_and_reap();
}

std::expected<bool, int> CoreChild::try_wait() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return false;
  reaped_ = true;
  return true;
}

void CoreChild::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

void CoreChild::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
}

}  // namespace service
