// The TUN-mode core as a child process whose output goes straight to a file (core.log), not
// through a pipe: the core must not depend on the service reading its output.
#pragma once

#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kit/error.h"

namespace service {

class CoreChild {
 public:
  // Starts `program` with `args`, standard input from /dev/null, standard output to out_fd and
  // standard error to err_fd, and no other descriptor. The descriptors stay the caller's.
  static kit::Result<CoreChild> spawn(const std::string& program, const std::vector<std::string>& args, int out_fd,
                                      int err_fd);

  CoreChild() = default;
  CoreChild(CoreChild&& o) noexcept;
  CoreChild& operator=(CoreChild&& o) noexcept;
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;
  ~CoreChild();  // SIGKILL and reap when it has not been reaped yet

  pid_t pid() const { return pid_; }
  // Asks without blocking whether the child has ended (reaping it when it has). The error is
  // the errno of waitpid.
  std::expected<bool, int> try_wait();
  void signal(int sig);
  // SIGKILL (unless already reaped) and wait for the end, retrying on EINTR.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
};

}  // namespace service
