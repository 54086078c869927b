// Child processes: a program by absolute path with an argument vector, never a shell. The
// child gets its three standard streams and no other descriptor of ours; a Process object
// kills and reaps its child when it goes away.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "kit/error.h"

namespace kit {

struct ProcessOptions {
  std::string program;                // absolute path
  std::vector<std::string> args;      // argv[1..]
  std::optional<std::string> cwd;
  // When set, the child gets exactly this environment; otherwise it inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  // Added to (or replacing entries of) the inherited environment.
  std::map<std::string, std::string> env_add;
  std::vector<std::string> env_remove;
  bool capture_stdout = true;         // otherwise /dev/null
  bool capture_stderr = true;         // otherwise /dev/null
  bool merge_stderr = false;          // stderr into the stdout pipe
  bool pipe_stdin = false;            // otherwise /dev/null
  bool new_process_group = false;     // setpgid(0, 0): kill() then signals the whole group
};

struct ExitStatus {
  int code = -1;       // exit code when exited normally
  int signal = 0;      // terminating signal, 0 when exited normally
  bool exited() const { return signal == 0 && code >= 0; }
  bool success() const { return signal == 0 && code == 0; }
};

class Process {
 public:
  static Result<Process> spawn(const ProcessOptions& options);

  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kill (SIGKILL) and reap when still running

  pid_t pid() const { return pid_; }
  bool running();                       // reaps when it has ended
  // Pipe ends owned by this object (-1 when not piped). Take them to hand to reader threads.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int stdin_fd() const { return in_fd_; }
  int take_stdout();
  int take_stderr();
  int take_stdin();
  void close_stdin();

  // Sends a signal (to the group when spawned with new_process_group).
  void signal(int sig);
  // Waits for the exit, at most `limit` (nullopt = forever). Returns the status, or nullopt on timeout.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // SIGTERM, wait up to `grace`, then SIGKILL and reap.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds{2000});
  // SIGKILL and reap.
  ExitStatus kill();

 private:
  void close_fds();
  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<ExitStatus> status_;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs to completion with captured output, killing the child (and reaping it) when the time
// limit passes. `input` is written to the child's stdin when given.
Result<RunResult> run_process(const ProcessOptions& options, std::chrono::milliseconds limit,
                              std::optional<std::string> input = std::nullopt);

// Ignores SIGPIPE process-wide, so a write to a closed pipe or socket is an error, not death.
void ignore_sigpipe();

}  // namespace kit
