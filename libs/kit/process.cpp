#include "kit/process.h"
#include "kit/ui_thread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kit {

namespace {

using namespace std::chrono;

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The spawn attributes and file actions, released however spawn leaves.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A descriptor that becomes readable when the process ends (Linux 5.3 on), or -1.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<Process> Process::spawn(const ProcessOptions& o) {
  if (o.program.empty() || o.program.front() != '/') return fail("program path must be absolute: " + o.program);

  // Build argv and envp before fork: the child may only call async-signal-safe functions.
  std::vector<std::string> args;
  args.push_back(o.program);
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envmap;
  if (o.env) {
    envmap = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      envmap[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (auto& r : o.env_remove) envmap.erase(r);
  for (auto& [k, v] : o.env_add) envmap[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : envmap) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, in})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
  };
  if ((o.capture_stdout || o.merge_stderr) && ::pipe2(out, O_CLOEXEC) != 0) return close_all(), fail(errno_error("pipe", errno));
  if (o.capture_stderr && !o.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0) return close_all(), fail(errno_error("pipe", errno));
  if (o.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return close_all(), fail(errno_error("pipe", errno));

  // posix_spawn starts the child without copying this process's memory map (glibc clones with
  // CLONE_VM | CLONE_VFORK): a fork of the application, with its two hundred libraries and
  // the web view's mappings, costs milliseconds to copy and then to tear down at exec, on
  // every networksetup or osascript call. It returns once the exec has happened, with the
  // exec's failure as its result.
  SpawnSetup setup;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  ::posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  // Back to the default for what the parent changed (SIGPIPE is ignored process-wide).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  auto* fa = &setup.actions;
  auto stream = [fa](int pipe_end, int target, int devnull_mode) {
    if (pipe_end >= 0) ::posix_spawn_file_actions_adddup2(fa, pipe_end, target);
    else ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", devnull_mode, 0);
  };
  stream(o.pipe_stdin ? in[0] : -1, 0, O_RDONLY);
  stream(out[1], 1, O_WRONLY);
  stream(o.merge_stderr ? out[1] : err[1], 2, O_WRONLY);
  // Only the standard streams go on: descriptors another thread opened without close-on-exec
  // while we spawned (or that a library opens that way) would otherwise reach the program.
  ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (o.cwd) ::posix_spawn_file_actions_addchdir_np(fa, o.cwd->c_str());

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], fa, &setup.attr, argv.data(), envp.data());
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[0]);
  if (spawned != 0) {
    close_all();
    return fail(errno_error("start " + o.program, spawned));
  }
  Process p;
  p.pid_ = pid;
  p.group_ = o.new_process_group;
  p.out_fd_ = out[0];
  p.err_fd_ = err[0];
  p.in_fd_ = in[1];
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) kill();
    close_fds();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    status_ = std::exchange(o.status_, std::nullopt);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !status_) kill();
  close_fds();
}

void Process::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
}

int Process::take_stdout() { return std::exchange(out_fd_, -1); }
int Process::take_stderr() { return std::exchange(err_fd_, -1); }
int Process::take_stdin() { return std::exchange(in_fd_, -1); }
void Process::close_stdin() { close_fd(in_fd_); }

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode(st);
    return false;
  }
  return r == 0;
}

void Process::signal(int sig) {
  if (pid_ <= 0 || status_) return;
  if (group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::wait(std::optional<milliseconds> limit) {
  if (status_) return status_;
  if (pid_ <= 0) return ExitStatus{};
  if (!limit) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode(st) : ExitStatus{};
    return status_;
  }
  auto deadline = steady_clock::now() + *limit;
  // Woken by the exit itself where the kernel gives a pidfd; a child that is ending as its
  // pipes close would otherwise cost a sleep of a millisecond or more on every run.
  if (!running()) return status_ ? status_ : std::optional<ExitStatus>(ExitStatus{});
  if (int pidfd = open_pidfd(pid_); pidfd >= 0) {
    for (;;) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      pollfd pfd{pidfd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<long>(left, 0, 1000)));
      if (!running()) {
        ::close(pidfd);
        return status_ ? status_ : std::optional<ExitStatus>(ExitStatus{});
      }
      if (rc < 0 && errno != EINTR) break;  // the pause loop below takes over
      if (left <= 0) {
        ::close(pidfd);
        return std::nullopt;
      }
    }
    ::close(pidfd);
  }
  auto pause = milliseconds{1};
  for (;;) {
    if (!running()) return status_ ? status_ : std::optional<ExitStatus>(ExitStatus{});
    if (steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{20});
  }
}

ExitStatus Process::terminate(milliseconds grace) {
  if (pid_ <= 0) return ExitStatus{};
  if (status_) return *status_;
  signal(SIGTERM);
  if (auto s = wait(grace)) return *s;
  return kill();
}

ExitStatus Process::kill() {
  if (pid_ <= 0) return ExitStatus{};
  if (status_) return *status_;
  signal(SIGKILL);
  return *wait();
}

Result<RunResult> run_process(const ProcessOptions& options, milliseconds limit, std::optional<std::string> input) {
  assert_not_ui_thread("run_process");  // it waits for the child to end
  ProcessOptions o = options;
  o.pipe_stdin = input.has_value();
  auto spawned = Process::spawn(o);
  if (!spawned) return fail(spawned.error());
  Process p = std::move(*spawned);
  RunResult r;
  int out = p.take_stdout(), err = p.take_stderr(), in = p.take_stdin();
  std::size_t in_off = 0;
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  auto deadline = steady_clock::now() + limit;
  while (out >= 0 || err >= 0 || in >= 0) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    int nfds = 0;
    if (out >= 0) fds[nfds++] = {out, POLLIN, 0};
    if (err >= 0) fds[nfds++] = {err, POLLIN, 0};
    if (in >= 0) fds[nfds++] = {in, POLLOUT, 0};
    int rc = ::poll(fds, nfds, static_cast<int>(std::min<long>(left, 1000)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < nfds; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in) {
        ssize_t n = ::write(in, input->data() + in_off, input->size() - in_off);
        if (n > 0) in_off += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) in_off = input->size();
        if (in_off >= input->size()) close_fd(in);
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == out ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out) close_fd(out);
        else close_fd(err);
      }
    }
  }
  close_fd(out);
  close_fd(err);
  close_fd(in);
  if (r.timed_out) {
    r.status = p.kill();
    return r;
  }
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  auto st = p.wait(std::max(left, milliseconds{0}));
  if (!st) {
    r.timed_out = true;
    r.status = p.kill();
  } else {
    r.status = *st;
  }
  return r;
}

}  // namespace kit
